#pragma once

#include <cstdint>
#include <deque>

#include "virtual/trace_ring.hpp"
#include "virtual/vec3.hpp"

// One block of the simulated planner and the speed limits along it.
namespace vemro::virt {

enum class BlockKind : uint8_t {
  ProbeAway = 0,    // G38.4, G38.5
  ProbeToward = 1,  // G38.2, G38.3
  Rapid = 2,        // G0 and the rapid legs of G28 and G30
  Feed = 3,         // G1 and arc segments
  Jog = 4,
  Homing = 6,
};

struct MotionBlock {
  bool has_line_number = false;
  uint32_t line_number = 0;  // the N word of the line that queued it ("Ln:")
  Vec3 start{};              // machine mm
  Vec3 end{};
  double feed = 0;  // mm/min
  // The share of its speed the block was planned with (Smoothieware's
  // M220 counts when a move is planned, not when it runs); 1 elsewhere.
  double speed_factor = 1;
  BlockKind kind = BlockKind::Rapid;
  // Probe blocks: a move that ends without a change of the probe is an
  // alarm. Homing blocks: the block of the last homing phase.
  bool flag = false;
  // Derived from start and end by make(); a block shorter than 1e-12 has a
  // zero direction.
  double length = 0;
  Vec3 unit{};

  static MotionBlock make(const Vec3& start, const Vec3& end, double feed, BlockKind kind, bool flag = false);

  bool is_probe() const { return kind == BlockKind::ProbeAway || kind == BlockKind::ProbeToward; }
  // 0 rapid, 1 feed, 2 jog, 3 probe, 4 homing: also the kind of its trace.
  TraceKind motion_class() const;
};

using Planner = std::deque<MotionBlock>;

// The machine limits read from the settings for one advance of the motion.
struct MachineLimits {
  Vec3 rate{};                    // mm/s per axis ($110-$112 / 60)
  Vec3 acceleration{};            // mm/s² per axis ($120-$122)
  double junction_deviation = 0;  // mm ($11)
};

namespace cnc {

// The limit along a direction: for each axis the direction uses, the
// axis limit over that share of the direction; the smallest counts.
// Infinite for a zero direction.
double directional_limit(const Vec3& axis_limits, const Vec3& unit);
// The rate along a block, mm/s, at least 0.1.
double axis_limited_rate(const MachineLimits& limits, const MotionBlock& block);
// The acceleration along a block, mm/s², at least 1.
double axis_limited_acceleration(const MachineLimits& limits, const MotionBlock& block);

// The nominal speed of a block in mm/s: rapids scale with the rapid
// override, feed moves with the feed override, both with the factor they
// were planned with (up to the axis rates); jogs,
// probes and homing moves ignore the overrides. At least 0.1.
double block_feed(uint32_t feed_override, uint32_t rapid_override, const Vec3& axis_rates, const MotionBlock& block);

// Removes the jog blocks, keeping the others in order.
void drop_jog_blocks(Planner& planner);

}  // namespace cnc

}  // namespace vemro::virt
