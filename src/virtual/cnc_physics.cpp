#include "virtual/cnc_sim.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

// The physical side of the simulated machine: a carriage that the end stops
// can hold back while the controller goes on counting, limit switches just
// inside those stops, a probe touched by the stock surface or the tool
// setter, and the homing and probing cycles built on them.
namespace vemro::virt {

namespace {

constexpr double kEndStopMargin = 2.0;  // mm beyond each limit switch

// Which switch a carriage at `physical` presses: +1 the one at the top of
// the frame, -1 the one at its bottom, 0 neither.
int switch_side(double physical, const CncSim::Span& frame) {
  if (physical > frame.high + 1e-6) return 1;
  return physical < frame.low - 1e-6 ? -1 : 0;
}

bool on_switch(double physical, const CncSim::Span& frame) { return switch_side(physical, frame) != 0; }

}  // namespace

CncSim::Span CncSim::switch_frame(int axis) const {
  // The switches stand the travel apart, the frame's 0 at the top one. A
  // firmware that counts the travel from the pulled-off point (its origin
  // forced there, FluidNC's mpos_mm) reaches the pull-off further from
  // its homing switch: the other switch stands that much further out, as
  // on a machine whose travel its builder set to fit.
  const double length = travel()[axis];
  if (firmware_kind() != machine::ControllerKind::FluidNc && !forces_origin()) return {-length, 0};
  const double pull_off = settings.at_least(27, 0.0);
  return homes_towards_negative(axis) ? Span{-length, pull_off} : Span{-length - pull_off, 0};
}

int CncSim::limit_switch(int axis) const {
  return switch_side(position[axis] + carriage_offset[axis], switch_frame(axis));
}

double CncSim::surface_at(double x, double y) const {
  double height = setup.stock_top;
  if (const auto& setter = setup.tool_setter) {
    // The setter stands where the homed machine's coordinates place it.
    const double dx = x - home_shift(0) - setter->x;
    const double dy = y - home_shift(1) - setter->y;
    if (std::hypot(dx, dy) <= setter->radius) height = std::max(setter->top, height);
  }
  return height;
}

double CncSim::home_shift(int axis) const {
  const double pull_off = settings.at_least(27, 0.0);
  const double physical = homes_towards_negative(axis) ? pull_off - travel()[axis] : -pull_off;
  return physical - homed_position(axis, physical);
}

bool CncSim::probe_touching() const {
  Vec3 physical = position + carriage_offset;
  double tip = physical[2] - active_tool_length();
  return tip <= surface_at(physical[0], physical[1]) + 1e-9;
}

double CncSim::homed_position(int axis, double pulled_off) const {
  // GRBL as usually built counts the travel down from 0 at the switch
  // (machine space [-travel, 0]): the pulled-off point keeps its place in
  // it. Forced, the origin is the pulled-off point; FluidNC puts it at the
  // axis's mpos_mm.
  if (firmware_kind() == machine::ControllerKind::FluidNc) return setup.grbl.homing_mpos[axis];
  return forces_origin() ? 0.0 : pulled_off;
}

void CncSim::start_homing(std::string_view command) {
  uint32_t mask = settings.mask(23);
  double seek = settings.at_least(25, 1.0);
  Vec3 limits = travel();
  Vec3 target{};
  for (int axis = 0; axis < 3; ++axis) target[axis] = (mask >> axis) & 1 ? -limits[axis] : 0.0;

  // One named axis alone, or Z first and then X and Y together.
  std::vector<std::vector<int>> phases;
  if (command.size() == 3 && command.starts_with("$H") && command[2] >= 'X' && command[2] <= 'Z') {
    phases.push_back({command[2] - 'X'});
  } else {
    phases.push_back({2});
    phases.push_back({0, 1});
  }

  homing_axes = {};
  for (const auto& phase : phases) {
    for (int axis : phase) homing_axes[axis] = true;
  }
  // FluidNC cannot tell which end a switch pressed at the start belongs to:
  // it refuses the homing with an alarm of its own, every axis unhomed.
  if (firmware_kind() == machine::ControllerKind::FluidNc) {
    for (int axis = 0; axis < 3; ++axis) {
      if (!homing_axes[axis] || limit_switch(axis) == 0) continue;
      raise_alarm(machine::code_of(machine::FluidNcAlarm::HomingAmbiguousSwitch), true);
      write_line("ok");
      return;
    }
  }
  state = CncState::Home;
  cycle = Cycle{Cycle::Kind::Homing};
  planned_end = position;
  for (size_t i = 0; i < phases.size(); ++i) {
    Vec3 end = planned_end;
    for (int axis : phases[i]) end[axis] = target[axis] - carriage_offset[axis];
    planner.push_back(MotionBlock::make(planned_end, end, seek, BlockKind::Homing, i + 1 == phases.size()));
    planned_end = end;
  }
}

bool CncSim::start_probe(const Vec3& target, double feed_rate, uint8_t mode) {
  bool toward = mode == 2 || mode == 3;
  bool miss_is_alarm = mode == 2 || mode == 4;
  if (probe_touching() == toward) {
    raise_alarm(GrblAlarm::ProbeAlreadyInContact, false);
    return false;
  }
  planner.push_back(MotionBlock::make(planned_end, target, feed_rate,
                                      toward ? BlockKind::ProbeToward : BlockKind::ProbeAway, miss_is_alarm));
  planned_end = target;
  state = CncState::Run;
  cycle = Cycle{Cycle::Kind::Probing};
  return true;
}

bool CncSim::step_linear(double step) {
  const MotionBlock block = planner.front();
  double travelled = std::min(block_travelled + step, block.length);
  Vec3 next = block.length < 1e-12 ? block.start : block.start + block.unit * travelled;
  Vec3 old = position;
  Vec3 old_physical = old + carriage_offset;
  Vec3 new_physical = next + carriage_offset;

  if (block.is_probe()) {
    double tool_length = active_tool_length();
    double tip_old = old_physical[2] - tool_length;
    double tip_new = new_physical[2] - tool_length;
    double height = surface_at(old_physical[0], old_physical[1]);
    std::optional<double> contact;
    if (block.kind == BlockKind::ProbeToward && tip_old > height && tip_new <= height) {
      contact = (tip_old - height) / (tip_old - tip_new);
    } else if (block.kind == BlockKind::ProbeAway && tip_old <= height && tip_new > height) {
      contact = (height + 1e-6 - tip_old) / (tip_new - tip_old);
    }
    if (contact) {
      position = old + (next - old) * *contact;
      record_trace(block, TraceKind::Probe);
      finish_probe(true, block.flag);
      return false;
    }
  }

  double step_length = distance(old, next);
  if (settings.flag(21) && block.kind != BlockKind::Homing && step_length > 1e-12) {
    double trip = std::numeric_limits<double>::infinity();
    for (int axis = 0; axis < 3; ++axis) {
      double from = old_physical[axis];
      double to = new_physical[axis];
      const Span frame = switch_frame(axis);
      if (on_switch(from, frame) || !on_switch(to, frame)) continue;
      double threshold = to > frame.high + 1e-6 ? frame.high + 1e-6 : frame.low - 1e-6;
      // The carriage runs 0.05 mm past the switch before it stops.
      double fraction = (threshold - from) / (to - from) + 0.05 / std::max(std::abs(to - from), 1e-9 * step_length);
      trip = std::min(trip, std::min(fraction, 1.0));
    }
    if (trip <= 1.0) {
      position = old + (next - old) * trip;
      raise_alarm(GrblAlarm::HardLimit, true);
      return false;
    }
  }

  for (int axis = 0; axis < 3; ++axis) {
    const Span frame = switch_frame(axis);
    const double low = frame.low - kEndStopMargin;
    const double high = frame.high + kEndStopMargin;
    if (new_physical[axis] < low || new_physical[axis] > high) {
      carriage_offset[axis] = std::clamp(new_physical[axis], low, high) - next[axis];
    }
  }
  position = next;
  block_travelled = travelled;
  return true;
}

void CncSim::finish_block() {
  const MotionBlock block = planner.front();
  position = block.end;
  record_trace(block, block.motion_class());
  planner.pop_front();
  block_travelled = 0;

  if (block.is_probe()) {
    finish_probe(false, block.flag);
  } else if (block.kind == BlockKind::Homing && block.flag) {
    double pull_off = settings.at_least(27, 0.0);
    Vec3 limits = travel();
    for (int axis = 0; axis < 3; ++axis) {
      if (!homing_axes[axis]) continue;
      // Pulled off the switch: the carriage stands the pull-off inside
      // the travel, which the firmware counts from where it puts the axis.
      position[axis] = homed_position(axis, homes_towards_negative(axis) ? pull_off - limits[axis] : -pull_off);
      carriage_offset[axis] = home_shift(axis);
      homed[axis] = true;
    }
    stop_planner();
    state = CncState::Idle;
    // grblHAL clears its message line after a homing.
    if (setup.grbl.grbl_hal) write_line("[MSG:]");
    write_ok_unless_suppressed();
  }

  if (planner.empty()) {
    speed = 0;
    if (state == CncState::Run || state == CncState::Jog) state = CncState::Idle;
  }
}

void CncSim::finish_probe(bool touched, bool miss_is_alarm) {
  probe_position = position;
  probe_succeeded = touched;
  stop_planner();
  state = CncState::Idle;
  if (!touched && miss_is_alarm) raise_alarm(GrblAlarm::ProbeNoContact, false);
  double factor = report_unit_factor();
  write_line(fmt::format("[PRB:{}:{}]", triple_text(position, factor), touched ? 1 : 0));
  write_ok_unless_suppressed();
}

}  // namespace vemro::virt
