#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "checks/job_check_request.hpp"
#include "checks/keepout_bound.hpp"
#include "checks/keepout_verdict.hpp"
#include "checks/machine_snapshot.hpp"
#include "checks/preflight_position.hpp"
#include "checks/preflight_report.hpp"
#include "gcode/axes.hpp"
#include "gcode/gcode_words.hpp"
#include "gcode/modal_state.hpp"
#include "profiles/keep_out_zone.hpp"

// Keep-out ("no-go") zones: places on the table the tool must never enter.
// A check places the zones in machine coordinates once, is then fed every
// line and move of a text (or asked about one jog), and closes into a
// verdict. It never guesses: what it cannot follow becomes a doubt, which
// blocks a job as a violation does. Inside a check every position is a
// machine position in millimetres.
namespace vemro::keepout {

using profiles::KeepOutZone;

// The zone lists and the project's zone setting.
struct ZoneSettings {
  std::span<const KeepOutZone> machine_zones;
  std::span<const KeepOutZone> project_zones;
  bool project_zones_enabled = false;
  double project_tool_diameter = 0.0;
};
ZoneSettings zone_settings(const machine::MachineSnapshot& snapshot);

// Where the work zero lies, as far as the snapshot tells.
struct KeepOutFrame {
  // The active work system's offset is known, or the reported one is usable.
  bool offset_known = false;
  // Active work system + G92 (+ tool length on Z); else the reported offset.
  machine::Axes work_offset{};
  bool reported_usable = false;  // reported and the position not lost
  machine::Axes reported_offset{};
  // The active work system's own offset; valid exactly when offset_known.
  machine::Axes work_system_offset{};
  bool homed = false;
  bool homing_enabled = false;
  bool homing_off = false;  // $22 read as 0
  std::array<bool, 3> zero_set{};
  bool tops_confirmed = false;
};
KeepOutFrame position_frame_from_modal(const machine::MachineSnapshot& snapshot);

enum class ZoneHeight : uint8_t {
  None,         // no top: the zone reaches up without limit
  Confirmed,    // fly-over height known in machine Z
  Unconfirmed,  // a top that cannot be placed in machine Z
};

// A zone that the check tests.
struct ActiveZone {
  std::optional<double> top;     // as entered, work Z
  profiles::PreparedZone shape;  // machine coordinates
  ZoneHeight height = ZoneHeight::None;
  double fly_height = 0.0;  // machine Z; meaningful when Confirmed
  std::string label;
  double margin = 0.0;
  ZoneKind kind = ZoneKind::Machine;
  bool reported = false;  // gave its one message in this check

  // A zone of many points that many moves are tested against gets a quick
  // proof of clearance first (shared by copies of the check: it is a cache).
  std::shared_ptr<ZoneDistanceBound> bound;
  uint32_t exact_tests = 0;
};

// One move handed over by the dry run.
struct KeepOutMove {
  struct Arc {
    int first_axis = 0;  // the plane's two axes (0 X, 1 Y, 2 Z)
    int second_axis = 1;
    double centre_first = 0.0;
    double centre_second = 0.0;
    bool clockwise = false;
  };
  preflight::TrackedPosition start;  // machine coordinates
  preflight::TrackedPosition end;
  std::optional<double> z_word;  // value of the line's Z word
  std::optional<Arc> arc;        // G2/G3 with a centre
  uint64_t line = 0;
  gcode::Motion motion = gcode::Motion::G0;
  uint8_t probe_sub_code = 0;
  bool machine_coordinates = false;  // G53
  bool absolute = true;
};

// The state of one check.
struct KeepOutJobCheck {
  std::optional<double> assumed_radius;  // filled by finish
  std::vector<std::string> off;          // labels of the zones that are off
  std::vector<KeepOutViolation> violations;
  std::vector<KeepOutDoubt> doubts;
  uint64_t active = 0;  // zones that are on, placed or not

  bool tools_known = false;
  double largest_diameter = 0.0;
  std::optional<double> current_diameter;  // the tool in the spindle
  std::optional<double> radius_assumed_used;
  std::map<uint32_t, double> tool_table;
  double default_radius = 0.0;  // for moves with an unknown tool
  bool default_assumed = false;
  bool tool_named = false;  // a T word since the last stop
  bool reference_usable = false;
  machine::Axes reference{};  // the work offset the check trusts
  std::vector<ActiveZone> zones;
  std::vector<KeepOutDoubt> pending;  // zone-level doubts, raised at the first move
  std::optional<std::string> operation;
  std::optional<std::pair<uint64_t, std::string>> unknown_path;
  bool tool_length_changed = false;
  bool tip_unknown = false;
  bool manual = false;

  // Feeding, in this order for each line.
  void note_operation(std::string_view raw_line);
  void screen_line(uint64_t line, std::string_view text, std::span<const gcode::Word> words);
  void refuse_line(uint64_t line, std::string_view text);
  void refuse_unknown_path(uint64_t line, std::string_view text);
  void check_move(const KeepOutMove& move);
  // Appends the violations, doubts and warnings to `findings` and gives the
  // verdict.
  KeepOutVerdict finish(std::vector<preflight::PreflightFinding>& findings);

  // "manual move", "line 12", "line 12 (Pocket 1)", or "program".
  std::string line_label(std::optional<uint64_t> line) const;
  // Moves the zone-level doubts into `doubts`, skipping kinds already held.
  void raise_pending();
  // The messages of the zone-level doubts not raised yet.
  std::vector<std::string> pending_texts() const;
  // The labels of the zones whose height cannot be placed.
  std::vector<std::string> unconfirmed_labels() const;

  // The radius a move is tested with; records an assumed one.
  double move_radius();
  // Adds a doubt unless one of that kind is held.
  void add_doubt_once(std::optional<uint64_t> line, std::string message, DoubtKind kind);
};

// A check for the snapshot's zones and the job's tools; none when both zone
// lists are empty.
std::optional<KeepOutJobCheck> check_job_from_modal(const machine::MachineSnapshot& snapshot,
                                                    const preflight::JobCheckRequest& request);
std::optional<KeepOutJobCheck> check_job(const ZoneSettings& zones, const KeepOutFrame& frame,
                                         std::span<const preflight::ToolDiameter> tools,
                                         std::optional<double> zone_tool_diameter, bool manual);

// How far a jog of `distance` mm along `axis` may go from `position`: the
// whole distance, or up to 0.02 mm before the first zone on its way; a text
// when it may not move at all. Upward Z jogs are never checked.
std::expected<double, std::string> check_jog(KeepOutJobCheck& check, const std::optional<machine::Axes>& position,
                                             int axis, bool positive, double distance);

// Status pieces.
uint64_t enabled_count(const ZoneSettings& zones);
std::vector<std::string> off_zone_labels(const ZoneSettings& zones);
// The zones that are on in both lists, with their kind.
std::vector<std::pair<KeepOutZone, ZoneKind>> active_zones(const ZoneSettings& zones);

// The labels of the zones of one list that are on, joined with ", ".
std::string zone_labels(std::span<const KeepOutZone> zones, ZoneKind kind);
// The zone's name, or "machine zone 2" / "project zone 2" by its 1-based
// position in its list.
std::string zone_label(const KeepOutZone& zone, size_t index, ZoneKind kind);
// "machine" / "project".
std::string_view zone_kind_word(ZoneKind kind);
// The shape moved by (dx, dy).
profiles::ZoneShape translated(const profiles::ZoneShape& shape, double dx, double dy);
// The axes whose work zero cannot be taken as set ("X", "Y", "Z").
std::vector<std::string> unset_zero_axes(const KeepOutFrame& frame);
// Each zone normalised; zones that do not normalise are dropped.
std::vector<KeepOutZone> validate_zones(std::span<const KeepOutZone> zones);
// Coordinates that are not finite become 0.
machine::Axes finite_or_zero(const machine::Axes& point);

}  // namespace vemro::keepout
