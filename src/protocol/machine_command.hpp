#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/shared_text.hpp"
#include "checks/job_check_request.hpp"
#include "profiles/device_profile.hpp"
#include "profiles/enum_names.hpp"
#include "profiles/keep_out_zone.hpp"
#include "profiles/probe_records.hpp"
#include "profiles/station_payloads.hpp"
#include "usage/usage_action.hpp"

// The driver's small enumerations that commands carry; their values are
// the driver's (machine/confirm.hpp, machine/commands_accessories.hpp,
// machine/job_control.hpp), declared here alone so that every user of a
// command does not compile the driver's headers.
namespace vemro::machine {
enum class ConfirmAction : std::uint8_t;
enum class OverrideStep : std::uint8_t;
enum class PauseMode : std::uint8_t;
}  // namespace vemro::machine

namespace vemro::vue {
enum class ResetKind : std::uint8_t { settings = 0, offsets = 1, all = 2 };
enum class JobKind : std::uint8_t { job = 0, frame = 1, dry_run = 2 };
}  // namespace vemro::vue

// The names by which clients give the small enumerations, in the order of
// their values.
namespace vemro::profiles {
template <>
struct EnumNames<machine::ConfirmAction> {
  static constexpr std::array<std::string_view, 6> names = {"start_job",       "resume_job",       "spindle_on",
                                                            "spindle_command", "reset_controller", "probing"};
};
template <>
struct EnumNames<machine::OverrideStep> {
  static constexpr std::array<std::string_view, 13> names = {
      "feed_reset",       "feed_plus_10",   "feed_minus_10",  "feed_plus_1",   "feed_minus_1",
      "rapid_full",       "rapid_half",     "rapid_quarter",  "spindle_reset", "spindle_plus_10",
      "spindle_minus_10", "spindle_plus_1", "spindle_minus_1"};
};
template <>
struct EnumNames<vue::ResetKind> {
  static constexpr std::array<std::string_view, 3> names = {"settings", "offsets", "all"};
};
template <>
struct EnumNames<vue::JobKind> {
  static constexpr std::array<std::string_view, 3> names = {"job", "frame", "dry_run"};
};
}  // namespace vemro::profiles

// A client's command: an action name and its arguments, read into one
// alternative per action. The station's commands are read here as well and
// handed to it as they are.
namespace vemro::vue {

using machine::ConfirmAction;
using machine::OverrideStep;
using machine::PauseMode;

// The job options of a dry run: tools (number and diameter), the G-code
// already run, the stock top and the project's zones.
using JobCheckOptions = preflight::JobCheckRequest;

// One entry of a job's tool list.
struct JobToolEntry {
  std::uint32_t number = 0;
  std::string name;
  double diameter = 0;
  double cut_time = 0;    // s, never negative
  double cut_length = 0;  // mm, never negative
  bool operator==(const JobToolEntry&) const = default;
};

struct JobHeights {
  double safe_z = 0;
  double material_top = 0;
  double plunge_feed = 0;
  bool operator==(const JobHeights&) const = default;
};

struct StartJobRequest {
  std::string file;
  base::SharedText gcode;  // handed on to the machine's session without a copy
  std::uint64_t confirmation = 0;
  JobKind kind = JobKind::job;
  std::vector<JobToolEntry> tools;
  std::optional<std::string> executed;
  std::optional<double> material_top;
  std::optional<double> estimate;  // s, above 0
  std::optional<JobHeights> heights;
  bool resume = false;
  std::optional<std::vector<profiles::KeepOutZone>> project_zones;  // normalised
  std::optional<double> zone_tool_diameter;                         // above 0
  bool operator==(const StartJobRequest&) const = default;
};

// A touch-block probing cycle (and the probing of a position reference,
// whose shifts are 0).
struct ProbeRequest {
  std::vector<profiles::Axis> axes;
  profiles::ProbeBlock block;
  double tool_diameter = 0;
  double origin_shift_x = 0;
  double origin_shift_y = 0;
  bool operator==(const ProbeRequest&) const = default;
};

struct Point2 {
  double x = 0;
  double y = 0;
  bool operator==(const Point2&) const = default;
};

// Where a settings write plan takes its values from.
using SettingValues = std::map<std::uint32_t, std::string>;
struct SettingsPlanText {
  std::string text;
  bool operator==(const SettingsPlanText&) const = default;
};
struct SettingsPlanBackup {
  std::string name;  // a backup's file name
  bool operator==(const SettingsPlanBackup&) const = default;
};
using SettingsPlanSource = std::variant<SettingValues, SettingsPlanText, SettingsPlanBackup>;

// Whether the alternative C is one of Set: how the code that handles the
// commands picks them by kind.
template <class C, class... Set>
constexpr bool kOneOf = (std::is_same_v<C, Set> || ...);

// The alternatives, one per action ("home" has two), in declaration order.
namespace cmd {

struct Command {
  std::string line;
  bool operator==(const Command&) const = default;
};
struct CommandConfirmed {
  std::string line;
  std::uint64_t confirmation = 0;
  bool operator==(const CommandConfirmed&) const = default;
};
struct NeedsConfirmation {
  std::string line;
  bool operator==(const NeedsConfirmation&) const = default;
};
struct Jog {
  double dx = 0, dy = 0, dz = 0, feed = 0;
  bool operator==(const Jog&) const = default;
};
struct JogContinuous {
  std::uint8_t axis = 0;  // 0 X, 1 Y, 2 Z
  bool positive = false;
  double feed = 0;
  bool operator==(const JogContinuous&) const = default;
};
struct JogHeartbeat {
  bool operator==(const JogHeartbeat&) const = default;
};
struct JogCancel {
  bool operator==(const JogCancel&) const = default;
};
struct Home {
  bool operator==(const Home&) const = default;
};
struct HomeAxis {
  std::uint8_t axis = 0;
  bool operator==(const HomeAxis&) const = default;
};
struct Unlock {
  bool operator==(const Unlock&) const = default;
};
struct SoftReset {
  bool operator==(const SoftReset&) const = default;
};
struct Zero {
  bool x = false, y = false, z = false;
  bool operator==(const Zero&) const = default;
};
struct ProbeZ {
  double travel = 25;
  double feed = 100;
  std::optional<double> slow_feed = 25.0;  // none: a single pass
  double backoff = 2;
  double thickness = 0;
  double retract = 5;
  bool measure_only = false;
  bool operator==(const ProbeZ&) const = default;
};
struct SpindleOn {
  double rpm = 0;
  std::uint8_t direction = 1;  // 1 clockwise, 2 counter-clockwise
  std::uint64_t confirmation = 0;
  bool operator==(const SpindleOn&) const = default;
};
struct SpindleOff {
  bool operator==(const SpindleOff&) const = default;
};
struct Coolant {
  bool mist = false;
  bool operator==(const Coolant&) const = default;
};
struct Vacuum {
  bool on = false;
  bool operator==(const Vacuum&) const = default;
};
struct Override {
  OverrideStep step{};
  bool operator==(const Override&) const = default;
};
struct Pause {
  PauseMode mode{};
  bool operator==(const Pause&) const = default;
};
struct Resume {
  std::uint64_t confirmation = 0;
  bool operator==(const Resume&) const = default;
};
struct AbortJob {
  bool operator==(const AbortJob&) const = default;
};
struct AnswerMessage {
  std::uint64_t seq = 0;
  bool cancel = false;
  bool operator==(const AnswerMessage&) const = default;
};
struct EmergencyStop {
  bool operator==(const EmergencyStop&) const = default;
};
struct TransferMode {
  bool synchronous = false;
  bool operator==(const TransferMode&) const = default;
};
struct Verbose {
  bool on = false;
  bool operator==(const Verbose&) const = default;
};
struct VirtualSpeed {
  double speed = 0;
  bool operator==(const VirtualSpeed&) const = default;
};
struct Ask {
  ConfirmAction action{};
  bool operator==(const Ask&) const = default;
};
struct Forget {
  std::uint64_t confirmation = 0;
  bool operator==(const Forget&) const = default;
};
struct Preflight {
  base::SharedText gcode;
  JobCheckOptions options;
  bool operator==(const Preflight&) const = default;
};
struct StartJob {
  StartJobRequest request;
  bool operator==(const StartJob&) const = default;
};
struct Trace {
  std::uint64_t from = 0;
  bool operator==(const Trace&) const = default;
};
struct ProbePrepare {
  ProbeRequest request;
  bool operator==(const ProbePrepare&) const = default;
};
struct ProbeNext {
  bool operator==(const ProbeNext&) const = default;
};
struct ProbeAll {
  bool operator==(const ProbeAll&) const = default;
};
struct ProbeCancel {
  bool operator==(const ProbeCancel&) const = default;
};
struct ProbeClear {
  bool operator==(const ProbeClear&) const = default;
};
struct ProbeProblems {
  profiles::ProbeBlock block;
  bool operator==(const ProbeProblems&) const = default;
};
struct SettingsRows {
  bool operator==(const SettingsRows&) const = default;
};
struct SettingsRead {
  bool operator==(const SettingsRead&) const = default;
};
struct SettingsPlan {
  SettingsPlanSource source;
  bool vendor = false;
  bool operator==(const SettingsPlan&) const = default;
};
struct SettingsWrite {
  std::uint64_t plan = 0;
  bool operator==(const SettingsWrite&) const = default;
};
struct SettingsForget {
  std::uint64_t plan = 0;
  bool operator==(const SettingsForget&) const = default;
};
struct SettingsText {
  bool operator==(const SettingsText&) const = default;
};
struct SettingsBackups {
  bool operator==(const SettingsBackups&) const = default;
};
struct ResetController {
  ResetKind kind = ResetKind::settings;
  bool vendor = false;
  std::uint64_t confirmation = 0;
  bool operator==(const ResetController&) const = default;
};
struct GoToPosition {
  double x = 0, y = 0;
  std::optional<double> z;
  double feed = 300;  // above 0
  bool operator==(const GoToPosition&) const = default;
};
struct MacroCheck {
  std::string name;
  std::string commands;
  bool operator==(const MacroCheck&) const = default;
};
struct RunMacro {
  std::string name;
  std::string commands;
  std::optional<std::uint64_t> confirmation;
  bool operator==(const RunMacro&) const = default;
};
struct SdList {
  bool operator==(const SdList&) const = default;
};
struct SdRun {
  std::string name;
  std::uint64_t confirmation = 0;
  bool operator==(const SdRun&) const = default;
};
struct ResumePlan {
  std::uint32_t line = 0;
  bool pass_start = false;
  double safe_z = 0;
  double material_top = 0;
  double plunge_feed = 300;
  double spindle_delay = 0;
  bool operator==(const ResumePlan&) const = default;
};
struct ForgetInterrupted {
  bool operator==(const ForgetInterrupted&) const = default;
};
struct UpdateProfile {
  profiles::DeviceProfile profile;
  bool operator==(const UpdateProfile&) const = default;
};
struct SetProjectZones {
  std::vector<profiles::KeepOutZone> zones;  // normalised
  std::optional<double> tool_diameter;       // above 0
  bool operator==(const SetProjectZones&) const = default;
};
struct KeepOutCheck {
  std::vector<std::string> lines;
  // The check's refusal (none: they pass) or why it could not run, which
  // the dispatcher works out before it takes the station; none until then.
  std::optional<std::expected<std::optional<std::string>, std::string>> checked;
  bool operator==(const KeepOutCheck&) const = default;
};
struct UsageRead {
  std::optional<std::string> journal;
  bool operator==(const UsageRead&) const = default;
};
struct UsageApply {
  usage::UsageAction action;
  std::optional<std::string> journal;
};
struct GoTo {
  std::optional<double> x, y, z;
  bool machine = false;
  double feed = 0;
  double z_feed = 0;
  bool operator==(const GoTo&) const = default;
};
struct CenterFinder {
  std::array<Point2, 3> points{};
  bool operator==(const CenterFinder&) const = default;
};
struct ToolLengthMeasure {
  bool new_tool = false;
  bool operator==(const ToolLengthMeasure&) const = default;
};
struct ToolTableSet {
  std::uint32_t number = 1;
  double z = 0;
  bool operator==(const ToolTableSet&) const = default;
};
struct ToolTableMeasure {
  std::uint32_t number = 1;
  bool operator==(const ToolTableMeasure&) const = default;
};
struct GridPrepare {
  profiles::GridSpec spec;
  bool operator==(const GridPrepare&) const = default;
};
struct GridStart {
  std::uint64_t confirmation = 0;
  bool operator==(const GridStart&) const = default;
};
struct GridCancel {
  bool operator==(const GridCancel&) const = default;
};
struct GridClear {
  bool operator==(const GridClear&) const = default;
};
struct GridProblems {
  profiles::GridSpec spec;
  bool operator==(const GridProblems&) const = default;
};
struct PositionReference {
  ProbeRequest request;
  bool operator==(const PositionReference&) const = default;
};
struct PositionCheck {
  profiles::PositionReference reference;
  double threshold = 0.1;  // above 0
  bool operator==(const PositionCheck&) const = default;
};
struct PositionStart {
  std::uint64_t confirmation = 0;
  bool operator==(const PositionStart&) const = default;
};
struct PositionCancel {
  bool operator==(const PositionCancel&) const = default;
};
struct PositionClear {
  bool operator==(const PositionClear&) const = default;
};
struct Calibrate {
  profiles::CalibrationPiece piece;
  profiles::CalibrationMeasures measures;
  bool operator==(const Calibrate&) const = default;
};

}  // namespace cmd

using MachineCommandVariant =
    std::variant<cmd::Command, cmd::CommandConfirmed, cmd::NeedsConfirmation, cmd::Jog, cmd::JogContinuous,
                 cmd::JogHeartbeat, cmd::JogCancel, cmd::Home, cmd::HomeAxis, cmd::Unlock, cmd::SoftReset, cmd::Zero,
                 cmd::ProbeZ, cmd::SpindleOn, cmd::SpindleOff, cmd::Coolant, cmd::Vacuum, cmd::Override, cmd::Pause,
                 cmd::Resume, cmd::AbortJob, cmd::AnswerMessage, cmd::EmergencyStop, cmd::TransferMode, cmd::Verbose,
                 cmd::VirtualSpeed, cmd::Ask, cmd::Forget, cmd::Preflight, cmd::StartJob, cmd::Trace, cmd::ProbePrepare,
                 cmd::ProbeNext, cmd::ProbeAll, cmd::ProbeCancel, cmd::ProbeClear, cmd::ProbeProblems,
                 cmd::SettingsRows, cmd::SettingsRead, cmd::SettingsPlan, cmd::SettingsWrite, cmd::SettingsForget,
                 cmd::SettingsText, cmd::SettingsBackups, cmd::ResetController, cmd::GoToPosition, cmd::MacroCheck,
                 cmd::RunMacro, cmd::SdList, cmd::SdRun, cmd::ResumePlan, cmd::ForgetInterrupted, cmd::UpdateProfile,
                 cmd::SetProjectZones, cmd::KeepOutCheck, cmd::UsageRead, cmd::UsageApply, cmd::GoTo, cmd::CenterFinder,
                 cmd::ToolLengthMeasure, cmd::ToolTableSet, cmd::ToolTableMeasure, cmd::GridPrepare, cmd::GridStart,
                 cmd::GridCancel, cmd::GridClear, cmd::GridProblems, cmd::PositionReference, cmd::PositionCheck,
                 cmd::PositionStart, cmd::PositionCancel, cmd::PositionClear, cmd::Calibrate>;

struct MachineCommand {
  MachineCommandVariant command;

  // Reads a command from its action name (matched exactly) and arguments
  // (normally an object; any other value counts as an object without
  // keys). The refusal is the client's text, in the language of the moment:
  // "unknown machine command: {name}" (its first 64 characters, then "…"
  // when it has more), "machine command: missing or invalid
  // value ({key})", "unreadable no-go zones", or the driver's refusal of a
  // console line that erases controller settings.
  static std::expected<MachineCommand, std::string> from_json(std::string_view name, const nlohmann::json& arguments);

  // The confirmation number that the command presents, when it carries one
  // (forget: the number it drops; run_macro: when given).
  std::optional<std::uint64_t> confirmation() const;

  // The action name that the command was read from ("home" for both of
  // its forms).
  std::string_view action_name() const;

  template <class T>
  const T* as() const {
    return std::get_if<T>(&command);
  }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(command);
  }
};

// Every action name a client may send, from the action table that reads
// commands, in its order.
std::vector<std::string_view> action_names();

// The keys of start_job's arguments that its reading looks at: whatever
// else a job carries is never read.
std::span<const std::string_view> start_job_keys();

using profiles::json_name;

// The value of an enumeration above that a client names exactly, or none.
template <class E>
std::optional<E> from_name(std::string_view name) {
  const auto names = profiles::enum_names<E>();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace vemro::vue
