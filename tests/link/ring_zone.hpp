#pragma once

// A keep-out zone that the link's STOP tests and benchmarks check moves
// against: a ring of `points` points, of radius 30 mm around work
// (-100, -100). Moves in a corner of its box stay outside it, yet each is
// measured against every side.

#include <cmath>
#include <numbers>

#include "profiles/keep_out_zone.hpp"

namespace vemro::link::testing {

inline profiles::KeepOutZone ring_zone(int points) {
  profiles::ZoneShape::Polygon ring;
  for (int i = 0; i < points; ++i) {
    const double angle = 2 * std::numbers::pi * i / points;
    ring.points.push_back({-100 + 30 * std::cos(angle), -100 + 30 * std::sin(angle)});
  }
  profiles::KeepOutZone zone;
  zone.name = "Ring";
  zone.shape = profiles::ZoneShape{ring};
  return zone;
}

}  // namespace vemro::link::testing
