#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "profiles/keep_out_zone.hpp"

namespace vemro::profiles {
namespace {

constexpr double kClearance = 1.5;

// A 1000-point outline around a disc of radius about 50 mm, with a ragged
// edge so that no two edges are alike.
ZoneShape ragged_polygon(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> jitter(-2.0, 2.0);
  std::vector<Point> points;
  for (int i = 0; i < 1000; ++i) {
    const double a = 2 * M_PI * i / 1000.0;
    const double r = 50.0 + jitter(rng);
    points.push_back({r * std::cos(a), r * std::sin(a)});
  }
  return {ZoneShape::Polygon{std::move(points)}};
}

// Short moves inside the zone's bounding box but clear of the outline: the
// corners of the box, where the box test cannot reject them.
std::vector<std::pair<Point3, Point3>> corner_moves(std::mt19937_64& rng, const PreparedZone& zone) {
  std::uniform_real_distribution<double> x(zone.min_x, zone.max_x);
  std::uniform_real_distribution<double> y(zone.min_y, zone.max_y);
  std::uniform_real_distribution<double> step(-3.0, 3.0);
  std::vector<std::pair<Point3, Point3>> moves;
  while (moves.size() < 4096) {
    const Point3 start{x(rng), y(rng), -1.0};
    const Point3 end{std::clamp(start.x + step(rng), zone.min_x, zone.max_x),
                     std::clamp(start.y + step(rng), zone.min_y, zone.max_y), -1.0};
    if (zone.shape.distance_to_segment({start.x, start.y}, {end.x, end.y}) > kClearance) {
      moves.emplace_back(start, end);
    }
  }
  return moves;
}

void SegmentContactPolygon1000(benchmark::State& state) {
  std::mt19937_64 rng(20240611);
  const PreparedZone zone = KeepOutZone::prepare(*ZoneShape::normalize(ragged_polygon(rng)));
  const auto moves = corner_moves(rng, zone);
  std::size_t i = 0;
  std::size_t hits = 0;
  for (auto _ : state) {
    const auto& [start, end] = moves[i++ % moves.size()];
    const ZoneContact contact = KeepOutZone::segment_contact(zone, start, end, kClearance, std::nullopt);
    hits += contact.hit;
    benchmark::DoNotOptimize(contact);
  }
  if (hits != 0) state.SkipWithError("a move outside the polygon hit it");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SegmentContactPolygon1000);

}  // namespace
}  // namespace vemro::profiles
