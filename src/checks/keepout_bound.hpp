#pragma once

#include <array>
#include <memory>
#include <vector>

#include "profiles/keep_out_zone.hpp"

namespace vemro::keepout {

// A quick proof that a move stays clear of a zone with many points, so that
// the exact contact test (whose cost grows with the points) runs only for
// the moves that come near it. The distance to a shape changes by at most
// the distance moved, so the exact distances at the centres of a grid over
// the zone's box bound the distance from any point: a coarse grid, with
// each coarse cell refined into a finer one the first time it is needed.
class ZoneDistanceBound {
 public:
  explicit ZoneDistanceBound(const profiles::PreparedZone& zone);

  // True only when the XY segment from a to b keeps more than `clearance`
  // from the shape of `zone` (the one the bound was made for), beyond
  // rounding: the exact test would find no contact.
  bool certainly_clear(const profiles::PreparedZone& zone, profiles::Point a, profiles::Point b, double clearance);

 private:
  static constexpr int kCoarse = 32;  // coarse cells on the longer side
  static constexpr int kFine = 16;    // fine cells a side in a coarse cell
  using FineCells = std::array<double, kFine * kFine>;

  double fine_distance(const profiles::PreparedZone& zone, int cell, double x, double y);

  double x0_ = 0.0;
  double y0_ = 0.0;
  double size_ = 0.0;  // of a coarse cell
  int nx_ = 0;
  int ny_ = 0;
  std::vector<double> coarse_;  // distance at each coarse cell's centre
  std::vector<std::unique_ptr<FineCells>> fine_;
};

}  // namespace vemro::keepout
