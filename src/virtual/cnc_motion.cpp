/*
 * Runs the queue of straight blocks through simulated time and fills it from linear moves and
 * arcs. queue_move appends a block from planned_end to its target, so planned_end has to stay the
 * end of the last queued block; queue_arc feeds it short chords. advance_motion first counts down
 * the door, dwell and tool-change timers, then picks a speed for the front block, hands the
 * distance to step_linear and calls finish_block at the block's end. These steps share position,
 * block_travelled, speed and state.
 */
#include "virtual/cnc_sim.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "base/saturating_cast.hpp"

// The motion model: a planner of straight blocks run with per-axis rates
// and accelerations, junction speeds from the junction deviation, a
// backward look-ahead over the queued blocks, overrides, and a controlled
// stop for a feed hold or an opened door.
namespace vemro::virt {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Whether two consecutive blocks run through their joint without stopping.
bool blocks_join(const MotionBlock& earlier, const MotionBlock& later) {
  TraceKind a = earlier.motion_class();
  TraceKind b = later.motion_class();
  if (a == b) {
    if (a == TraceKind::Homing) return earlier.flag == later.flag;
    if (a == TraceKind::Probe) return earlier.kind == later.kind && earlier.flag == later.flag;
    return true;
  }
  return b != TraceKind::Probe && b != TraceKind::Homing;
}

// Half-angle form of the junction deviation, for unit vectors. A right-angle corner has c = 0 and
// s = 0.707; with acceleration 100 and deviation 0.01 the speed is sqrt(1 * 2.414) = 1.55. The two
// early returns keep rounding from giving a negative root or a division by zero.
double junction_speed(double acceleration, double deviation, const Vec3& earlier, const Vec3& later) {
  double c = dot(earlier, later);
  if (c < -0.999999) return 0;
  if (c > 0.999999) return kInfinity;
  double s = std::sqrt((1 + c) / 2);
  return std::sqrt(acceleration * deviation * s / (1 - s));
}

// Exit speeds of the queued blocks from one backward pass. Within one
// advance the planner only loses blocks at its front, and a block's exit
// speed depends on the blocks after it alone, so one pass serves the whole
// advance however many blocks it finishes.
class ExitSpeeds {
 public:
  double front(const Planner& planner, const MachineLimits& limits, uint32_t feed_override, uint32_t rapid_override) {
    if (!computed_ || planner.size() > exits_.size()) {
      compute(planner, limits, feed_override, rapid_override);
    }
    // Counts from the back, since blocks leave at the front: computed for 5 blocks with 3 left,
    // the index is 2. The planner must not be empty.
    return exits_[exits_.size() - planner.size()];
  }

 private:
  void compute(const Planner& planner, const MachineLimits& limits, uint32_t feed_override, uint32_t rapid_override) {
    computed_ = true;
    size_t count = planner.size();
    // The last block keeps this 0, so the queue is always planned to end at rest.
    exits_.assign(count, 0.0);
    double v = 0;
    double later_nominal = count > 0 ? cnc::block_feed(feed_override, rapid_override, limits.rate, planner.back()) : 0;
    for (size_t i = count; i-- > 1;) {
      const MotionBlock& p = planner[i - 1];
      const MotionBlock& n = planner[i];
      double earlier_nominal = cnc::block_feed(feed_override, rapid_override, limits.rate, p);
      if (!blocks_join(p, n)) {
        v = 0;
      } else {
        double a_n = cnc::axis_limited_acceleration(limits, n);
        double a_p = cnc::axis_limited_acceleration(limits, p);
        double v_j = junction_speed(std::min(a_n, a_p), limits.junction_deviation, p.unit, n.unit);
        // The root is the fastest entry into the later block that can still brake to its own exit
        // speed: exit 0, acceleration 100 and length 2 give 20.
        v = std::min({v_j, later_nominal, earlier_nominal, std::sqrt(v * v + 2 * a_n * n.length)});
      }
      exits_[i - 1] = v;
      later_nominal = earlier_nominal;
    }
  }

  bool computed_ = false;
  std::vector<double> exits_;
};

}  // namespace

MachineLimits CncSim::read_limits() const {
  MachineLimits limits;
  for (int axis = 0; axis < 3; ++axis) {
    // Rates are set per minute and used per second, so 6000 becomes 100.
    limits.rate[axis] = settings.at_least(110 + axis, 1.0) / 60.0;
    limits.acceleration[axis] = settings.at_least(120 + axis, 1.0);
  }
  limits.junction_deviation = settings.at_least(11, 0.0);
  return limits;
}

bool CncSim::motion_forbidden() const {
  switch (state) {
    case CncState::Alarm:
    case CncState::Sleep: return true;
    // Substate 0, like the door's substate 2, is still slowing down, so motion must stay allowed
    // until settle_hold moves it on.
    case CncState::Hold: return substate == 1 || reset_required;
    case CncState::Door: return substate != 2 || reset_required;
    default: return reset_required;
  }
}

bool CncSim::holding() const {
  return (state == CncState::Hold && substate == 0) || (state == CncState::Door && substate == 2);
}

void CncSim::advance_motion(double ms) {
  // An infinite ms ends any of these timers at once. While one runs, the return keeps queued
  // blocks where they are.
  if (door_restore_ms) {
    *door_restore_ms -= ms;
    if (*door_restore_ms > 0) return;
    door_restore_ms.reset();
    state = planner.empty() ? CncState::Idle : CncState::Run;
  }
  if (cycle && cycle->kind == Cycle::Kind::Dwell) {
    cycle->ms_left -= ms;
    if (cycle->ms_left > 0) return;
    cycle.reset();
    write_ok_unless_suppressed();
  }
  // A tool change starts counting only when the queue has run out, and the new tool is in the
  // spindle before the ok goes out.
  if (cycle && cycle->kind == Cycle::Kind::ToolChange && planner.empty()) {
    cycle->ms_left -= ms;
    if (cycle->ms_left > 0) return;
    tool_in_spindle = cycle->tool;
    cycle.reset();
    write_ok_unless_suppressed();
  }
  if (motion_forbidden()) return;

  if (std::isinf(ms)) {
    while (!planner.empty()) {
      if (motion_forbidden()) {
        speed = 0;
        settle_hold();
        return;
      }
      double remaining = std::max(planner.front().length - block_travelled, 0.0);
      // False means a probe contact or a limit switch has already cleared the queue, so
      // finish_block, which reads the front block, must not follow.
      if (!step_linear(remaining)) break;
      finish_block();
    }
    if (holding()) {
      speed = 0;
      settle_hold();
    }
    return;
  }

  MachineLimits limits = read_limits();
  // Built anew for each call because settings and overrides may change between calls.
  ExitSpeeds exits;
  double left = ms;
  while (left > 1e-9 && !planner.empty()) {
    if (motion_forbidden()) return;
    double slice = std::min(left, 0.25);
    left -= slice;
    double t = slice / 1000.0;
    while (t > 1e-12 && !planner.empty()) {
      // A reference into the queue: it must not be used after finish_block has popped the block.
      const MotionBlock& block = planner.front();
      double remaining = block.length - block_travelled;
      if (remaining < 1e-12) {
        finish_block();
        continue;
      }
      double a = cnc::axis_limited_acceleration(limits, block);
      bool hold = holding();
      double target = 0;
      double v_exit = 0;
      if (!hold) {
        // The floor of 0.5 keeps the final approach moving; with an exit speed of 0 the target
        // would shrink towards 0 with the distance left.
        v_exit = std::max(exits.front(planner, limits, feed_override, rapid_override), 0.5);
        double v_nominal = cnc::block_feed(feed_override, rapid_override, limits.rate, block);
        target = std::max(std::min(v_nominal, std::sqrt(2 * a * remaining + v_exit * v_exit)), 0.5);
      }
      double next = target > speed ? std::min(speed + a * t, target) : std::max(speed - a * t, target);

      // The slice ends the braking. Speed falls evenly to 0, so the distance is half of time times
      // speed, cut off at the block's end.
      if (hold && next <= 1e-9) {
        double stop_distance = std::min(t * speed * 0.5, remaining);
        speed = 0;
        if (step_linear(stop_distance)) settle_hold();
        break;
      }
      double average = std::max((speed + next) / 2, hold ? 1e-6 : 0.5);
      if (t * average < remaining) {
        // Stored before the step, because a contact or alarm inside step_linear zeroes speed. The
        // other order would leave a stopped machine with a speed, and quiet_ms would never see it
        // at rest.
        speed = next;
        step_linear(t * average);
        break;
      }
      // Caps the speed carried over the joint. The time left in the slice then goes to the next
      // block, so one slice can finish several short ones.
      if (!hold) next = std::min(next, v_exit);
      speed = next;
      if (!step_linear(remaining)) break;
      t -= remaining / average;
      finish_block();
    }
  }
  // A hold that reaches the end of the queue before braking to 0 settles here.
  if (planner.empty()) {
    speed = 0;
    if (holding()) settle_hold();
  }
}

void CncSim::queue_move(const Vec3& target, double feed_rate, BlockKind kind, const cnc::ValueWords& words) {
  // Check mode moves only the planned end, so the following lines still start from the right
  // point.
  if (state == CncState::Check) {
    planned_end = target;
    return;
  }
  if (distance(planned_end, target) < 1e-9) return;
  MotionBlock block = MotionBlock::make(planned_end, target, feed_rate, kind);
  block.speed_factor = planning_speed_factor;
  if (auto n = words.get('N')) {
    block.has_line_number = true;
    block.line_number = base::saturating_cast<uint32_t>(*n);
  }
  planner.push_back(block);
  planned_end = target;
  // Only Idle changes: a block queued during a hold or an open door must not set the machine
  // going.
  if (state == CncState::Idle) state = kind == BlockKind::Jog ? CncState::Jog : CncState::Run;
}

std::expected<void, GrblError> CncSim::queue_arc(const cnc::ValueWords& words, const Vec3& target, double feed_rate,
                                                 bool clockwise, double unit_factor) {
  // The plane's two axes, its linear axis and the letters of its offsets.
  const auto [first, second, linear] = gcode::plane_axes(plane);
  constexpr char kOffsetLetters[] = {'I', 'J', 'K'};
  const char first_offset = kOffsetLetters[first];
  const char second_offset = kOffsetLetters[second];
  const Vec3 start = planned_end;
  double dx = target[first] - start[first];
  double dy = target[second] - start[second];

  double c0 = 0, c1 = 0;
  if (auto r_word = words.get('R')) {
    double r = *r_word * unit_factor;
    double d = std::hypot(dx, dy);
    // An R arc back to its start has no single centre, so it is refused; the offset form draws a
    // full circle.
    if (d < 1e-9) return std::unexpected(GrblError::InvalidTarget);
    // Squared distance from the chord's middle to the centre: radius 5 and chord 6 give 25 - 9 =
    // 16, so h is 4. Slightly negative values pass as rounding when R is half the chord.
    double h2 = r * r - d * d / 4;
    if (h2 < -1e-6 * std::max(std::abs(r), 1.0)) return std::unexpected(GrblError::InvalidArcRadius);
    double h = std::sqrt(std::max(h2, 0.0));
    // Positive puts the centre to the left of the line from start to target, where the shorter
    // counterclockwise arc has it.
    double side = clockwise ? -1.0 : 1.0;
    if (*r_word < 0) side = -side;  // the longer arc
    c0 = start[first] + dx / 2 + (h / d) * side * -dy;
    c1 = start[second] + dy / 2 + (h / d) * side * dx;
  } else {
    if (!words.has(first_offset) && !words.has(second_offset)) return std::unexpected(GrblError::ArcWithoutOffset);
    c0 = start[first] + words.get(first_offset).value_or(0) * unit_factor;
    c1 = start[second] + words.get(second_offset).value_or(0) * unit_factor;
  }

  double r_start = std::hypot(start[first] - c0, start[second] - c1);
  double r_end = std::hypot(target[first] - c0, target[second] - c1);
  double mismatch = std::abs(r_start - r_end);
  // Both bounds must be exceeded: a mismatch of 0.05 passes at radius 100, where 0.1 is allowed,
  // but fails at radius 1.
  if (mismatch > 0.005 && mismatch > 0.001 * r_start) return std::unexpected(GrblError::InvalidTarget);
  double radius = r_start;

  double start_angle = std::atan2(start[second] - c1, start[first] - c0);
  double end_angle = std::atan2(target[second] - c1, target[first] - c0);
  double sweep = end_angle - start_angle;
  // Gives the sweep the sign of the direction. Equal start and end angles become a full turn, and
  // -90 degrees counterclockwise becomes 270.
  if (clockwise && sweep >= -1e-9) sweep -= 2 * std::numbers::pi;
  if (!clockwise && sweep <= 1e-9) sweep += 2 * std::numbers::pi;

  double tolerance = settings.at_least(12, 0.0001);
  // Radius 10 and tolerance 0.002 give 0.2, so a full circle of 62.83 is cut into 314 segments.
  double chord = std::sqrt(std::max((2 * radius - tolerance) * tolerance, 1e-9));
  double count = std::floor(std::abs(sweep) * radius / chord);
  // Written as a negation so that NaN also ends up as one segment.
  if (!(count >= 1)) count = 1;
  size_t segments = static_cast<size_t>(std::min(count, 10000.0));

  for (size_t i = 1; i <= segments; ++i) {
    // The last point is the exact target, so rounding in the sine and cosine never reaches
    // planned_end.
    Vec3 point = target;
    if (i < segments) {
      double fraction = static_cast<double>(i) / static_cast<double>(segments);
      double angle = start_angle + sweep * fraction;
      point[first] = c0 + radius * std::cos(angle);
      point[second] = c1 + radius * std::sin(angle);
      point[linear] = start[linear] + (target[linear] - start[linear]) * fraction;
    }
    queue_move(point, feed_rate, BlockKind::Feed, words);
  }
  return {};
}

bool CncSim::outside_soft_limits(const Vec3& point) const {
  if (settings.value(20) == 0) return false;
  for (int axis = 0; axis < 3; ++axis) {
    const Span span = machine_span(axis);
    // The margin lets a target exactly on the edge of the travel pass despite rounding.
    if (point[axis] > span.high + 1e-6 || point[axis] < span.low - 1e-6) return true;
  }
  return false;
}

}  // namespace vemro::virt
