/*
 * Builds the controller, puts it back after resets and alarms, and derives the readings used
 * elsewhere. The clearing is layered: stop_planner empties the queue, clear_motion also forgets a
 * suppressed ok, and soft_reset, abort_motion and raise_alarm add their own state changes on top.
 * Each of these three calls record_front_partial first, since the travelled part of a cut block is
 * lost once the queue is cleared. position is the controller's count, and adding carriage_offset
 * gives the physical place of the carriage.
 */
#include "virtual/cnc_sim.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

// The record of the simulated controller: construction, greeting, reset,
// alarms and the small readings that every other part uses.
namespace vemro::virt {

CncSim::CncSim(SimSetup setup_in) : setup(std::move(setup_in)) {
  // Settings go in first, because the starting state and the greeting below depend on them.
  for (const auto& [number, text] : setup.settings) settings.set_text(number, text);
  carriage_offset = setup.initial_carriage_offset;
  // One entry more than there are slots, so slot numbers index directly: 8 slots give 9 entries.
  // Without a changer there is a single entry.
  tool_offsets.assign(setup.atc_fitted ? static_cast<size_t>(setup.atc_slots) + 1 : 1, 0.0);
  state = settings.flag(22) ? CncState::Alarm : CncState::Idle;
  greet();
}

std::string CncSim::take_output() { return std::exchange(output, {}); }

void CncSim::write_line(std::string_view text) {
  output.append(text);
  output.append("\r\n");
}

void CncSim::write_banner() {
  output.append("\r\n");
  write_line(banner);
}

void CncSim::greet() {
  write_banner();
  // A locked machine skips the startup lines, since they could move it. Sleep also comes back as
  // Alarm.
  if (state == CncState::Alarm || state == CncState::Sleep) {
    state = CncState::Alarm;
    write_line("[MSG:'$H'|'$X' to unlock]");
    return;
  }
  for (const std::string& line : startup_lines) {
    if (line.empty()) continue;
    BlockResult result = execute_block(line);
    if (result.outcome == BlockOutcome::Failed) {
      write_line(fmt::format(">{}:{}", line, machine::error_line(result.error)));
    } else {
      write_line(fmt::format(">{}:ok", line));
    }
  }
}

void CncSim::record_trace(const MotionBlock& block, TraceKind kind) {
  // The trace ends at the current position, so position must be up to date before the call; a cut
  // block then records only what it travelled.
  trace.push({block.start, position, spindle_speed(), kind});
}

void CncSim::record_front_partial() {
  if (!planner.empty() && block_travelled > 1e-9) record_trace(planner.front(), planner.front().motion_class());
}

void CncSim::stop_planner() {
  planner.clear();
  block_travelled = 0;
  speed = 0;
  // Drops the ends of the discarded blocks, so that the next move starts where the machine really
  // is.
  planned_end = position;
  cycle.reset();
}

void CncSim::clear_motion() {
  stop_planner();
  suppress_ok = false;
}

// What both a program end (M2, M30) and a reset put back: G54, G17, G90,
// G94, spindle and coolant off, overrides at 100 %, and the work offset and
// overrides in the next status report.
void CncSim::end_program_modes() {
  wcs = 0;
  plane = gcode::Plane::XY;
  spindle_dir = 0;
  absolute = true;
  inverse_time = false;
  flood = false;
  mist = false;
  feed_override = 100;
  rapid_override = 100;
  spindle_override = 100;
  wco_countdown = 0;
  ov_countdown = 0;
}

void CncSim::soft_reset() {
  // Chosen before anything is cleared, because the choice depends on the old state and on the
  // queue.
  std::optional<GrblAlarm> alarm;
  if (state == CncState::Home) {
    alarm = GrblAlarm::HomingReset;
  } else if (!planner.empty()) {
    // A settled hold or an open door with the machine stopped loses no steps, so resetting there
    // raises no alarm even with blocks queued.
    bool at_rest = (state == CncState::Door && substate == 1) || (state == CncState::Hold && substate != 0);
    if (!at_rest) alarm = GrblAlarm::ResetDuringMotion;
  }

  record_front_partial();
  rx.clear();
  clear_motion();
  sd_job.reset();
  reset_required = false;
  resume_pending = false;
  spindle_stopped = false;
  door_restore_ms.reset();
  // A reset also closes the safety door: nothing else can, and a door left
  // open would keep the machine in Door until it is built again.
  door_open = false;

  end_program_modes();
  motion_mode = gcode::Motion::G0;
  feed = 0;
  spindle_rpm = 0;
  metric = true;
  g92 = {};
  tlo = 0;

  if (alarm) {
    write_line(machine::alarm_line(*alarm));
    // The position can no longer be relied on after a stop in motion, so every axis needs homing
    // again.
    homed = {};
    state = CncState::Alarm;
  } else if (state == CncState::Check) {
    state = CncState::Idle;
  } else if (state != CncState::Alarm && state != CncState::Sleep) {
    state = door_open ? CncState::Door : CncState::Idle;
    substate = 1;
  }
  // Last, so that the startup lines run with the restored modes and in the new state.
  greet();
}

void CncSim::reset_if_required() {
  if (reset_required) soft_reset();
}

// Stops motion without an alarm, a message or a change of modes. Alarm, Door, Check and Sleep stay
// as they are.
void CncSim::abort_motion() {
  record_front_partial();
  rx.clear();
  clear_motion();
  resume_pending = false;
  if (state == CncState::Run || state == CncState::Hold || state == CncState::Jog || state == CncState::Home) {
    state = CncState::Idle;
  }
}

void CncSim::restart_in_place() {
  // Leaves an empty queue and no homing state, so the soft_reset that follows finds no motion to
  // raise an alarm about.
  abort_motion();
  soft_reset();
  wcs_offsets = {};
  // Must precede zeroing position: with position 10 and offset 2 the offset becomes 12, and the
  // carriage physically stays at 12.
  carriage_offset = position + carriage_offset;
  position = {};
  planned_end = {};
  homed = {};
}

void CncSim::raise_alarm(std::uint8_t code, bool critical) {
  record_front_partial();
  clear_motion();
  sd_job.reset();
  state = CncState::Alarm;
  write_line(machine::alarm_line(code));
  if (critical) {
    // Blocks all motion through motion_forbidden until soft_reset clears it.
    reset_required = true;
    spindle_dir = 0;
    flood = false;
    mist = false;
    write_line("[MSG:Reset to continue]");
  }
  if (machine::loses_position(firmware_kind(), code)) homed = {};
}

void CncSim::write_resume_message() {
  // grblHAL clears its message line when a held cycle resumes.
  if (setup.grbl.grbl_hal) write_line("[MSG:]");
}

void CncSim::trip_fault_pin() { raise_alarm(machine::code_of(machine::FluidNcAlarm::HardStop), true); }

machine::ControllerKind CncSim::firmware_kind() const {
  // The greeting decides before the grblHAL flag does.
  if (greets_as_fluid_nc()) return machine::ControllerKind::FluidNc;
  return setup.grbl.grbl_hal ? machine::ControllerKind::GrblHal : machine::ControllerKind::Grbl;
}

bool CncSim::forces_origin() const {
  switch (firmware_kind()) {
    case machine::ControllerKind::Grbl: return setup.grbl.homing_force_set_origin;
    case machine::ControllerKind::GrblHal: return (settings.mask(22) & 8) != 0;
    default: return false;
  }
}

CncSim::Span CncSim::machine_span(int axis) const {
  const double length = travel()[axis];
  const bool negative = homes_towards_negative(axis);
  // The travel extends from the homing position away from the switch: position 5 and length 300
  // give 5 to 305 when homing towards negative, otherwise -295 to 5.
  if (firmware_kind() == machine::ControllerKind::FluidNc) {
    const double mpos = setup.grbl.homing_mpos[axis];
    return negative ? Span{mpos, mpos + length} : Span{mpos - length, mpos};
  }
  if (forces_origin() && negative) return {0, length};
  return {-length, 0};
}

std::string CncSim::state_text() const {
  switch (state) {
    case CncState::Idle: return "Idle";
    case CncState::Run: return "Run";
    // The reported digit is the reverse of the substate: a settled hold is 1 here and 0 in the
    // report.
    case CncState::Hold: return substate == 1 ? "Hold:0" : "Hold:1";
    case CncState::Jog: return "Jog";
    case CncState::Alarm: return "Alarm";
    case CncState::Door: return fmt::format("Door:{}", substate);
    case CncState::Check: return "Check";
    case CncState::Home: return "Home";
    case CncState::Sleep: return "Sleep";
  }
  return "Idle";
}

// The speed really turning, not the programmed one. The limits apply after the override: 1000 at
// 50 % with a minimum of 600 gives 600.
double CncSim::spindle_speed() const {
  if (spindle_dir == 0 || spindle_stopped) return 0;
  if (state == CncState::Door && substate <= 1) return 0;
  double maximum = settings.at_least(30, 1.0);
  double minimum = settings.at_least(31, 0.0);
  if (!(spindle_rpm > 0)) return 0;
  // When the minimum exceeds the maximum the maximum wins.
  return std::min(std::max(spindle_rpm * spindle_override / 100.0, minimum), maximum);
}

// Called when braking has ended. A hold that is already settled is left alone, so repeated calls
// do no harm.
void CncSim::settle_hold() {
  if (state == CncState::Hold && substate == 0) {
    substate = 1;
    if (resume_pending) {
      spindle_stopped = false;
      state = planner.empty() ? CncState::Idle : CncState::Run;
      write_resume_message();
    }
    resume_pending = false;
  } else if (state == CncState::Door && substate == 2) {
    // Only from 0 does a resume byte start the door restore, so an open door keeps the machine
    // stopped.
    substate = door_open ? 1 : 0;
  }
}

Vec3 CncSim::work_offset() const {
  Vec3 offset = wcs_offsets[wcs] + g92;
  offset[2] += tlo;
  return offset;
}

Vec3 CncSim::work_position() const { return position - work_offset(); }

std::optional<SdProgress> CncSim::sd_progress() const {
  if (!sd_job) return std::nullopt;
  double total = static_cast<double>(sd_job->total_lines);
  if (sd_job->total_lines == 0) return SdProgress{sd_job->name, 100.0};
  // Queued blocks count as unfinished lines: 200 lines with 40 unread and 10 blocks queued give 75
  // %. One arc can queue more blocks than there are lines, hence the floor of 0.
  double pending = static_cast<double>(sd_job->lines.size() + planner.size());
  return SdProgress{sd_job->name, std::max(total - pending, 0.0) * 100.0 / total};
}

Vec3 CncSim::travel() const {
  return {settings.at_least(130, 1.0), settings.at_least(131, 1.0), settings.at_least(132, 1.0)};
}

std::string CncSim::triple_text(const Vec3& value, double factor) {
  return fmt::format("{:.3f},{:.3f},{:.3f}", value[0] / factor, value[1] / factor, value[2] / factor);
}

double CncSim::report_unit_factor() const { return settings.flag(13) ? 25.4 : 1.0; }

double CncSim::active_tool_length() const {
  // With a changer the length follows the tool actually in the spindle, which changes only when
  // the tool change ends. An unlisted tool has length 0.
  uint32_t active = setup.atc_fitted ? tool_in_spindle : tool;
  for (const auto& [number, length] : setup.tool_lengths) {
    if (number == active) return length;
  }
  return 0;
}

void CncSim::write_ok_unless_suppressed() {
  // The suppression covers a single ok and is used up here.
  if (suppress_ok) {
    suppress_ok = false;
  } else {
    write_line("ok");
  }
}

bool core_at_rest(const CncSim& core) {
  // An unfinished line without its newline does not count as work, since it cannot run yet.
  return core.planner.empty() && core.rx.view().find('\n') == std::string_view::npos && !core.cycle.has_value();
}

}  // namespace vemro::virt
