#include "checks/keepout_bound.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vemro::keepout {
namespace {

using profiles::Point;

// The grid reaches this far around the zone's box; farther points are
// bounded by their distance to the box itself.
constexpr double kReach = 16.0;
// What the bound keeps back for the rounding of the exact test.
constexpr double kSlack = 1e-6;

double box_distance(const profiles::PreparedZone& zone, Point p) {
  const double dx = std::max({zone.min_x - p.x, p.x - zone.max_x, 0.0});
  const double dy = std::max({zone.min_y - p.y, p.y - zone.max_y, 0.0});
  return std::sqrt(dx * dx + dy * dy);
}

double length(double dx, double dy) { return std::sqrt(dx * dx + dy * dy); }

}  // namespace

ZoneDistanceBound::ZoneDistanceBound(const profiles::PreparedZone& zone) {
  x0_ = zone.min_x - kReach;
  y0_ = zone.min_y - kReach;
  const double width = zone.max_x - zone.min_x + 2 * kReach;
  const double height = zone.max_y - zone.min_y + 2 * kReach;
  size_ = std::max(width, height) / kCoarse;
  if (!(size_ > 0.0) || !std::isfinite(size_)) return;  // no grid: every move gets the exact test
  nx_ = std::clamp(static_cast<int>(std::ceil(width / size_)), 1, kCoarse);
  ny_ = std::clamp(static_cast<int>(std::ceil(height / size_)), 1, kCoarse);
  coarse_.resize(static_cast<size_t>(nx_) * ny_);
  for (int i = 0; i < nx_; ++i) {
    for (int j = 0; j < ny_; ++j) {
      coarse_[static_cast<size_t>(i) * ny_ + j] =
          zone.shape.distance_to_point({x0_ + (i + 0.5) * size_, y0_ + (j + 0.5) * size_});
    }
  }
  fine_.resize(coarse_.size());
}

double ZoneDistanceBound::fine_distance(const profiles::PreparedZone& zone, int cell, double x, double y) {
  auto& fine = fine_[static_cast<size_t>(cell)];
  const double step = size_ / kFine;
  const int ci = cell / ny_;
  const int cj = cell % ny_;
  const double cx = x0_ + ci * size_;
  const double cy = y0_ + cj * size_;
  if (!fine) {
    fine = std::make_unique<FineCells>();
    for (int i = 0; i < kFine; ++i) {
      for (int j = 0; j < kFine; ++j) {
        (*fine)[static_cast<size_t>(i * kFine + j)] =
            zone.shape.distance_to_point({cx + (i + 0.5) * step, cy + (j + 0.5) * step});
      }
    }
  }
  const int i = std::clamp(static_cast<int>((x - cx) / step), 0, kFine - 1);
  const int j = std::clamp(static_cast<int>((y - cy) / step), 0, kFine - 1);
  // The distance at the fine cell's centre, less the farthest the point can
  // be from that centre.
  const double centre_x = cx + (i + 0.5) * step;
  const double centre_y = cy + (j + 0.5) * step;
  return (*fine)[static_cast<size_t>(i * kFine + j)] - length(x - centre_x, y - centre_y);
}

bool ZoneDistanceBound::certainly_clear(const profiles::PreparedZone& zone, Point a, Point b, double clearance) {
  // Every point of the segment is within half its length of its middle.
  const Point middle{(a.x + b.x) / 2, (a.y + b.y) / 2};
  const double needed = clearance + kSlack + length(b.x - a.x, b.y - a.y) / 2;
  if (!(needed < std::numeric_limits<double>::infinity())) return false;
  if (box_distance(zone, middle) > needed) return true;
  if (coarse_.empty()) return false;
  const double fi = (middle.x - x0_) / size_;
  const double fj = (middle.y - y0_) / size_;
  if (!(fi >= 0.0 && fj >= 0.0 && fi < nx_ && fj < ny_)) return false;
  const int i = static_cast<int>(fi);
  const int j = static_cast<int>(fj);
  const int cell = i * ny_ + j;
  const double centre_x = x0_ + (i + 0.5) * size_;
  const double centre_y = y0_ + (j + 0.5) * size_;
  if (coarse_[static_cast<size_t>(cell)] - length(middle.x - centre_x, middle.y - centre_y) > needed) return true;
  return fine_distance(zone, cell, middle.x, middle.y) > needed;
}

}  // namespace vemro::keepout
