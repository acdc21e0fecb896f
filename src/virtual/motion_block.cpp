/*
 * Builds straight motion blocks and works out how fast each may run. A block's unit direction
 * turns per-axis limits into one limit along the path, which then caps the speed its kind asks
 * for.
 */
#include "virtual/motion_block.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vemro::virt {

MotionBlock MotionBlock::make(const Vec3& start, const Vec3& end, double feed, BlockKind kind, bool flag) {
  MotionBlock block;
  block.start = start;
  block.end = end;
  block.feed = feed;
  block.kind = kind;
  block.flag = flag;
  block.length = distance(start, end);
  // A move of almost no length keeps the default unit, which avoids a division by zero.
  if (block.length >= 1e-12) block.unit = (end - start) * (1.0 / block.length);
  return block;
}

TraceKind MotionBlock::motion_class() const {
  switch (kind) {
    case BlockKind::ProbeAway:
    case BlockKind::ProbeToward: return TraceKind::Probe;
    case BlockKind::Rapid: return TraceKind::Rapid;
    case BlockKind::Feed: return TraceKind::Feed;
    case BlockKind::Jog: return TraceKind::Jog;
    case BlockKind::Homing: return TraceKind::Homing;
  }
  return TraceKind::Feed;
}

namespace cnc {

// An axis moves at its share of the path speed, so limit / share is the path speed that brings it
// to its limit, and the smallest wins: limits 100, 100, 50 along (0.6, 0, 0.8) give 62.5. With no
// axis moving the result is infinite.
double directional_limit(const Vec3& axis_limits, const Vec3& unit) {
  double limit = std::numeric_limits<double>::infinity();
  for (int axis = 0; axis < 3; ++axis) {
    double share = std::abs(unit[axis]);
    if (share > 1e-9) limit = std::min(limit, axis_limits[axis] / share);
  }
  return limit;
}

double axis_limited_rate(const MachineLimits& limits, const MotionBlock& block) {
  return std::max(directional_limit(limits.rate, block.unit), 0.1);
}

double axis_limited_acceleration(const MachineLimits& limits, const MotionBlock& block) {
  return std::max(directional_limit(limits.acceleration, block.unit), 1.0);
}

double block_feed(uint32_t feed_override, uint32_t rapid_override, const Vec3& axis_rates, const MotionBlock& block) {
  double rate = std::max(directional_limit(axis_rates, block.unit), 0.1);
  double speed = 0;
  switch (block.motion_class()) {
    case TraceKind::Rapid: speed = std::min(rate * rapid_override / 100.0 * block.speed_factor, rate); break;
    // Feed is per minute, rates per second: 600 at 150 % with factor 1 gives 15, then the axis cap
    // applies.
    case TraceKind::Feed: speed = std::min(block.feed * feed_override / 100.0 / 60.0 * block.speed_factor, rate); break;
    case TraceKind::Jog:
    case TraceKind::Probe:
    // Overrides and the speed factor leave these kinds alone.
    case TraceKind::Homing: speed = std::min(block.feed / 60.0, rate); break;
  }
  return std::max(speed, 0.1);
}

void drop_jog_blocks(Planner& planner) {
  std::erase_if(planner, [](const MotionBlock& block) { return block.kind == BlockKind::Jog; });
}

}  // namespace cnc

}  // namespace vemro::virt
