// What the job checks see of the machine, and the no-go check of manual
// lines from where the lines accepted before them leave the tool.
#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>

#include "checks/keepout_check.hpp"
#include "gcode/gcode_lines.hpp"
#include "machine/go_to.hpp"
#include "machine/machine_core.hpp"

namespace vemro::machine {

namespace {

// A probing move taken to its full length, as it goes when it touches
// nothing: the straight move to its target ("G38.2 Z-25" as "G1 Z-25").
std::string full_length(std::string_view line) {
  std::string text(line);
  for (std::size_t at = 0; at + 2 < text.size(); ++at) {
    if ((text[at] != 'G' && text[at] != 'g') || text.compare(at + 1, 2, "38") != 0) continue;
    std::size_t end = at + 3;
    if (end < text.size() && text[end] == '.') {
      ++end;
      while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    }
    text.replace(at, end - at, "G1");
  }
  return text;
}

}  // namespace

MachineSnapshot MachineCore::snapshot() const {
  const GrblSettings& settings = view.settings();
  const WorkOffsets& offsets = view.offsets();
  MachineSnapshot snapshot;
  snapshot.travel = settings.travel();
  snapshot.space = view.machine_space();
  snapshot.machine_position = view.status().machine_position;
  snapshot.work_offsets = offsets.work_systems;
  snapshot.reported_work_offset = view.status().work_offset;
  snapshot.max_spindle_speed = settings.spindle_max();
  snapshot.project_zones_enabled = project_zones_enabled;
  snapshot.project_tool_diameter = tool_diameter;
  snapshot.machine_zones = options.zones;
  snapshot.project_zones = project_zones;
  snapshot.modal = view.modal_state();
  if (offsets.g92) snapshot.g92_offset = *offsets.g92;
  snapshot.tool_length_offset = offsets.tool_length_offset.value_or(0.0);
  snapshot.safe_height = options.safe_height;
  snapshot.stock_top = options.stock_top;
  snapshot.homed = view.homed();
  snapshot.position_lost = view.position_lost();
  snapshot.laser_mode = settings.laser_mode();
  snapshot.manual_spindle = options.manual_spindle;
  snapshot.pause_at_tool_change = options.stop_on_m6;
  snapshot.homing_enabled = settings.homing_enabled();
  snapshot.homing_off = settings.number(22) && !settings.homing_enabled();
  snapshot.controller_tool_change = options.tool_change_m6 && view.capabilities().tc;
  snapshot.controller_kind = view.kind();
  if (bridge) {
    const BoardBuild build = bridge->board_build();
    snapshot.board_without_cutter = build.no_cutter;
    snapshot.board_without_coolant = build.no_coolant;
  }
  if (snapshot.modal && snapshot.modal->work_system >= 1 && snapshot.modal->work_system <= 6) {
    snapshot.work_system = static_cast<std::uint8_t>(snapshot.modal->work_system - 1);
  }
  snapshot.work_zero_set = view.work_zero_set();
  snapshot.offsets_changed = work_offset_unsettled();
  return snapshot;
}

bool MachineCore::work_offset_unsettled() const {
  return view.offsets_changed() || std::ranges::any_of(sender.pending(), [](const PendingCommand& line) {
           return gcode::line_changes_offsets(line.text);
         });
}

bool MachineCore::has_any_zone() const { return !options.zones.empty() || !project_zones.empty(); }

std::uint64_t MachineCore::enabled_zone_count() const {
  return keepout::enabled_count(keepout::zone_settings(snapshot()));
}

ZoneCheckEnd MachineCore::zone_check_start() const {
  ZoneCheckEnd start;
  start.modal = view.modal_state();
  if (sender.settled() && view.state().kind == GrblState::Idle) {
    // Lines accepted since the last report have moved the tool on from
    // where that report saw it.
    const bool report_is_older = view.lines_at_last_report() <= view.lines_at_last_ack();
    const auto& expected = view.expected_position();
    start.position = expected && report_is_older ? expected : view.status().machine_position;
  } else {
    start.position = view.expected_position();
  }
  return start;
}

std::expected<void, std::string> MachineCore::check_line_for_zones(std::string_view line, bool made_up) {
  if (!has_any_zone()) return {};
  const MachineSnapshot machine = snapshot();
  const std::size_t enabled = keepout::enabled_count(keepout::zone_settings(machine));
  ZoneCheckEnd end = made_up ? made_up_lines_start() : zone_check_start();
  if (auto checked = check_manual_line(line, machine, enabled, end); !checked) return checked;
  view.expect(end.position, end.modal);
  return {};
}

ZoneCheckEnd MachineCore::made_up_lines_start() const {
  ZoneCheckEnd start = zone_check_start();
  // They go in millimetres whatever units the controller was left in (see
  // open_millimetre_lines).
  if (start.modal) start.modal->metric = true;
  return start;
}

LinesZoneBasis MachineCore::lines_zone_basis() const {
  MachineSnapshot machine = snapshot();
  const std::size_t enabled = keepout::enabled_count(keepout::zone_settings(machine));
  return LinesZoneBasis{std::move(machine), enabled, made_up_lines_start()};
}

std::expected<ZoneCheckEnd, std::string> MachineCore::check_lines_for_zones(std::span<const std::string> lines) const {
  return check_manual_lines(lines, lines_zone_basis());
}

std::optional<LinesZoneBasis> MachineCore::lines_refusal_basis() const {
  if (!has_any_zone()) return std::nullopt;
  return lines_zone_basis();
}

std::optional<std::string> MachineCore::lines_zone_refusal(std::span<const std::string> lines) const {
  return machine::lines_zone_refusal(lines, lines_refusal_basis());
}

std::optional<std::string> MachineCore::travel_refusal(std::span<const std::string> lines, go_to::Travel travel) const {
  const PositionContext context = view.position_context();
  if (!context.homed || !context.space) return std::nullopt;
  const std::array<go_to::AxisBounds, 3> bounds = *go_to::travel_bounds(context, travel);
  // Only where each line leaves the tool is wanted here: the zones are
  // the no-go check's.
  MachineSnapshot machine = snapshot();
  machine.machine_zones.clear();
  machine.project_zones.clear();
  ZoneCheckEnd end = made_up_lines_start();
  for (const auto& line : lines) {
    const std::optional<Axes> from = end.position;
    if (!check_manual_line(gcode::line_probes(line) ? full_length(line) : line, machine, 0, end)) {
      return std::nullopt;
    }
    if (!end.position) continue;
    // An axis that the line leaves where it was is not checked: a tool
    // parked beyond the top of Z may still move across. Nor is one that
    // the line takes back towards the travel from beyond its end: a step
    // down from where a continuous jog up parked the tool.
    std::array<bool, 3> checked{true, true, true};
    if (from) {
      for (std::size_t axis = 0; axis < 3; ++axis) {
        const double start = (*from)[axis];
        const double stop = (*end.position)[axis];
        const bool inward = (start > bounds[axis].top && stop < start) || (start < bounds[axis].bottom && stop > start);
        checked[axis] = std::abs(stop - start) > 1e-6 && !inward;
      }
    }
    if (auto refusal = go_to::travel_refusal(*end.position, checked, context, travel)) return refusal;
  }
  return std::nullopt;
}

}  // namespace vemro::machine
