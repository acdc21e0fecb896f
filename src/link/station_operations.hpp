#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gcode/axes.hpp"
#include "gcode/extensions.hpp"
#include "gcode/machine_space.hpp"
#include "gcode/status_report.hpp"
#include "link/link_error.hpp"
#include "machine/commands_screen.hpp"
#include "machine/confirm.hpp"
#include "machine/controller_settings.hpp"
#include "machine/go_to.hpp"
#include "machine/machine_options.hpp"
#include "profiles/keep_out_zone.hpp"

namespace vemro::link {

class Link;

// Where the tool is before a probing, and the active work system (0..5 for
// G54..G59).
struct ProbeStartPosition {
  std::optional<machine::Axes> machine_position;
  std::uint8_t work_system = 0;
  bool operator==(const ProbeStartPosition&) const = default;
};

struct HomingStatus {
  bool homed = false;
  bool homing_enabled = false;
  machine::GrblState state;
  std::optional<double> pull_off;  // $27 as it reads, infinite included
  bool travel_known = false;       // $130..$132
  machine::ControllerKind kind = machine::ControllerKind::Grbl;
  std::optional<machine::MachineSpace> space;  // where homing puts each axis, once told
  bool operator==(const HomingStatus&) const = default;
};

struct HomingFlags {
  bool homing_enabled = false;
  bool homed = false;
  bool operator==(const HomingFlags&) const = default;
};

// What a levelling run checks first.
struct PositionView {
  double spindle_speed = 0;  // as reported
  machine::GrblState state;
  std::optional<machine::Axes> work_offset;
  bool operator==(const PositionView&) const = default;
};

// Where the tool is, and whether that can be trusted: `ready` when nothing
// waits or runs, the controller is idle at a known position, and its last
// status report came after the last answer to a line.
struct PositionSnapshot {
  std::optional<machine::Axes> machine_position;
  double spindle_speed = 0;
  machine::GrblState state;
  bool ready = false;
  bool operator==(const PositionSnapshot&) const = default;
};

// What a position check is prepared from.
struct ReferenceContext {
  std::optional<double> pull_off;  // $27 when finite
  bool homed = false;
  std::optional<machine::Axes> travel;
  machine::ControllerKind kind = machine::ControllerKind::Grbl;
  std::optional<machine::MachineSpace> space;  // where homing puts each axis, once told
  bool operator==(const ReferenceContext&) const = default;
};

struct CardAndHomingFacts {
  std::vector<machine::CardFile> sd_files;
  bool homing_enabled = false;
  bool travel_known = false;
  bool sd_card = false;  // the controller can list and run the files of its card
  std::optional<machine::MachineSpace> space;  // where homing puts each axis, once told
  bool operator==(const CardAndHomingFacts&) const = default;
};

// The controller's settings with its own descriptions of them.
struct SettingsAndDescriptions {
  machine::GrblSettings settings;
  std::map<std::uint32_t, machine::SettingDescription> descriptions;
  bool operator==(const SettingsAndDescriptions&) const = default;
};

// How a job is streamed, for its record.
struct JobStreamSettings {
  bool tool_changes = false;    // the job pauses at its M6 tool changes
  bool optional_stops = false;  // M1 stops the job
  std::uint32_t planner_blocks = 0;
  bool operator==(const JobStreamSettings&) const = default;
};

// The parts of the driver's options that a profile change gives a running
// link, in the form MachineOptions holds them.
struct ProfileOptionsUpdate {
  std::optional<machine::SpindleScaling> spindle_scaling;
  std::optional<machine::LinePair> vacuum_lines;
  std::array<double, 2> tool_setter_position{};
  machine::LengthCompensationMode length_compensation = machine::LengthCompensationMode::NoToolSetter;

  // Those parts of `options`.
  static ProfileOptionsUpdate of(const machine::MachineOptions& options);
  bool operator==(const ProfileOptionsUpdate&) const = default;
};

// A go-to move: work coordinates unless `machine`; `feed` for the sideways
// move, `z_feed` for the vertical ones (mm/min).
struct GoToRequest {
  std::optional<double> x;
  std::optional<double> y;
  std::optional<double> z;
  bool machine = false;
  double feed = 0;
  double z_feed = 0;
  bool operator==(const GoToRequest&) const = default;
};

// The plan of a go-to move, or the planner's refusal text.
using GoToAnswer = std::expected<go_to::GoToPlan, std::string>;

// The operations of the station (probing, levelling, position checks,
// settings, card, go-to moves, keep-out checks) on a link. Queries copy
// facts out of the driver and never refuse; commands hand a request to the
// driver and answer its refusal as LinkError::Refused. Each runs on the
// session thread through Link::call, and publishes what it produced before
// it answers.
//
// A part of Link (its base), kept apart so that the operations read as one
// list.
class StationOperations {
 public:
  using Done = std::expected<void, LinkError>;
  template <class T>
  using Answer = std::expected<T, LinkError>;

  // ---- Queries ----

  // 0..5 for G54..G59 from the last "[GC:" report; 0 before any.
  Answer<std::uint8_t> active_work_system();
  Answer<std::optional<machine::Axes>> max_travel();
  Answer<ProbeStartPosition> probe_start_position();
  Answer<machine::GrblState> machine_state();
  Answer<std::optional<double>> pull_off_for_tool_length();
  Answer<std::optional<double>> pull_off_for_tool_table();
  Answer<HomingStatus> homing_status();
  Answer<HomingFlags> homing_enabled();
  Answer<PositionView> position_context();
  Answer<PositionSnapshot> position_snapshot();
  Answer<ReferenceContext> reference_context();
  Answer<CardAndHomingFacts> card_and_homing_facts();
  Answer<machine::GrblSettings> controller_settings();
  Answer<machine::GrblSettings> controller_settings_for_checks();
  Answer<SettingsAndDescriptions> settings_with_descriptions();
  Answer<SettingsAndDescriptions> settings_rows();
  Answer<JobStreamSettings> stream_settings();
  // The driver's own probing (its Z probing cycle or a tool length
  // measurement) is under way.
  Answer<bool> driver_probing();
  // Plans from the machine as it stands; nothing is queued.
  Answer<GoToAnswer> plan_go_to(GoToRequest request);
  // The keep-out check of raw lines: the refusal text, none when every line
  // passes or no zone is on.
  Answer<std::optional<std::string>> check_macro_lines(std::vector<std::string> lines);
  Answer<std::optional<std::string>> check_run_macro_lines(std::vector<std::string> lines);
  Answer<std::optional<std::string>> check_go_to_lines(std::vector<std::string> lines);
  Answer<std::optional<std::string>> check_raw_lines(std::vector<std::string> lines);
  // The refusal of lines made up from a user's numbers that would take a
  // homed machine beyond its travel, each from where the one before leaves
  // the tool (Machine::travel_refusal); none when they stay within.
  Answer<std::optional<std::string>> travel_refusal(std::vector<std::string> lines);

  // ---- Commands ----

  // Queues "$#".
  Done request_parameters();
  // Queues "$$".
  Done request_settings();
  // One "$N=value" line per setting, then "$$".
  Done write_settings(std::vector<machine::SettingWrite> settings);
  Done erase_controller_data(machine::EraseKind kind, std::uint64_t token, machine::ConfirmAction action);
  // Use up a probing confirmation for a levelling run or a position check.
  Done consume_grid_confirmation(std::uint64_t token, machine::ConfirmAction action);
  Done consume_position_confirmation(std::uint64_t token, machine::ConfirmAction action);
  // Plans again from the machine as it stands and queues that plan.
  Done go_to_position(GoToRequest request);
  Done list_sd_files();
  // Stops what the driver sent and may still move the machine: a feed
  // hold, then a controller reset once it stands still. False when nothing
  // was moving.
  Answer<bool> stop_motion();
  // Ends the driver's own probing (its Z probing cycle or a tool length
  // measurement) and stops what it sent the same way. False when none was
  // under way.
  Answer<bool> stop_driver_probing();
  Done run_sd_file(std::string name, std::uint64_t token, machine::ConfirmAction action);
  Done measure_tool_length(std::vector<std::string> lines, bool new_tool);
  Done measure_tool_for_table(std::vector<std::string> lines, std::uint32_t tool);
  Done set_tool_table_entry(std::uint32_t tool, double value);
  // The project's zones, active only with `on` and a tool diameter above 0.
  Done set_project_zones(std::vector<profiles::KeepOutZone> zones, bool on, double tool_diameter);
  // The driver keeps its translator and controller kind.
  Done apply_profile_options(ProfileOptionsUpdate update);
  // The machine's own zones, not the project's: normalised, and each zone
  // left out for its shape told on the console.
  Done set_profile_zones(std::vector<profiles::KeepOutZone> zones);

 protected:
  StationOperations() = default;
  ~StationOperations() = default;

 private:
  Link& link();
  Answer<std::optional<std::string>> check_lines(std::vector<std::string> lines);
};

}  // namespace vemro::link
