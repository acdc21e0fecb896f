#include "profiles/keep_out_zone.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/utf8.hpp"
#include "i18n/trim.hpp"

namespace vemro::profiles {
namespace {

constexpr double kCoordinateLimit = 100000.0;
constexpr std::size_t kMaxNameCharacters = 80;
constexpr double kMaxMargin = 100.0;
constexpr double kDefaultMargin = 1.0;
// Ends closer than this to the top graze it and do not count as below.
constexpr double kTopTolerance = 1e-9;
// A move shorter than this in XY is a vertical move.
constexpr double kVerticalMove = 1e-9;
// The march stops once this close to the clearance.
constexpr double kContactTolerance = 1e-6;
constexpr int kMaxMarchSteps = 256;

// A finite value bounded to the working range; anything else becomes 0.
double clamp_coordinate(double v) {
  return std::isfinite(v) ? std::clamp(v, -kCoordinateLimit, kCoordinateLimit) : 0.0;
}

std::optional<double> clamp_height(std::optional<double> v) {
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return std::clamp(*v, -kCoordinateLimit, kCoordinateLimit);
}

std::array<Point, 4> corners(const ZoneShape::Rect& r) {
  return {Point{r.x, r.y}, Point{r.x + r.width, r.y}, Point{r.x + r.width, r.y + r.height}, Point{r.x, r.y + r.height}};
}

}  // namespace

std::optional<ZoneShape> ZoneShape::normalize(ZoneShape shape) {
  if (auto* rect = std::get_if<Rect>(&shape.kind)) {
    const double x = clamp_coordinate(rect->x);
    const double y = clamp_coordinate(rect->y);
    const double width = clamp_coordinate(rect->width);
    const double height = clamp_coordinate(rect->height);
    if (width == 0.0 || height == 0.0) return std::nullopt;
    // A rectangle given from its far corner describes the same area.
    *rect = Rect{std::min(x, x + width), std::min(y, y + height), std::abs(width), std::abs(height)};
  } else if (auto* circle = std::get_if<Circle>(&shape.kind)) {
    if (!std::isfinite(circle->radius)) return std::nullopt;
    const double radius = std::min(std::abs(circle->radius), kCoordinateLimit);
    if (radius == 0.0) return std::nullopt;
    *circle = Circle{clamp_coordinate(circle->x), clamp_coordinate(circle->y), radius};
  } else if (auto* polygon = std::get_if<Polygon>(&shape.kind)) {
    // Never cut short: an outline kept in part would be another shape,
    // closed by an edge nobody drew, and would leave uncovered what was.
    if (polygon->points.size() < 3 || polygon->points.size() > kMaxPolygonPoints) return std::nullopt;
    for (Point& p : polygon->points) p = Point{clamp_coordinate(p.x), clamp_coordinate(p.y)};
  }
  return shape;
}

double ZoneShape::distance_to_point(Point p) const {
  if (const auto* rect = as<Rect>()) {
    const double dx = std::fmax(std::fmax(p.x - (rect->x + rect->width), rect->x - p.x), 0.0);
    const double dy = std::fmax(std::fmax(p.y - (rect->y + rect->height), rect->y - p.y), 0.0);
    return std::hypot(dx, dy);
  }
  if (const auto* circle = as<Circle>()) {
    return std::fmax(std::hypot(p.x - circle->x, p.y - circle->y) - circle->radius, 0.0);
  }
  return zone_geometry::polygon_point_distance(std::get<Polygon>(kind).points, p);
}

double ZoneShape::distance_to_segment(Point a, Point b) const {
  if (const auto* circle = as<Circle>()) {
    return std::fmax(zone_geometry::point_segment_distance({circle->x, circle->y}, a, b) - circle->radius, 0.0);
  }
  if (const auto* rect = as<Rect>()) return zone_geometry::segment_polygon_distance(corners(*rect), a, b);
  return zone_geometry::segment_polygon_distance(std::get<Polygon>(kind).points, a, b);
}

std::optional<KeepOutZone> KeepOutZone::normalize(KeepOutZone zone) {
  std::optional<ZoneShape> shape = ZoneShape::normalize(std::move(zone.shape));
  if (!shape) return std::nullopt;
  zone.shape = std::move(*shape);
  zone.name = std::string(base::first_characters(i18n::trim(zone.name), kMaxNameCharacters));
  zone.top = clamp_height(zone.top);
  zone.margin = std::isfinite(zone.margin) ? std::clamp(zone.margin, 0.0, kMaxMargin) : kDefaultMargin;
  zone.top_reference = clamp_height(zone.top_reference);
  return zone;
}

UsableZones usable_zones(std::span<const KeepOutZone> zones) {
  UsableZones usable;
  usable.zones.reserve(zones.size());
  for (std::size_t k = 0; k < zones.size(); ++k) {
    if (auto zone = KeepOutZone::normalize(zones[k])) {
      usable.zones.push_back(std::move(*zone));
    } else {
      usable.dropped.push_back({k, std::string(base::first_characters(i18n::trim(zones[k].name), kMaxNameCharacters))});
    }
  }
  return usable;
}

PreparedZone KeepOutZone::prepare(ZoneShape shape) {
  PreparedZone zone;
  if (const auto* rect = shape.as<ZoneShape::Rect>()) {
    zone.min_x = rect->x;
    zone.min_y = rect->y;
    zone.max_x = rect->x + rect->width;
    zone.max_y = rect->y + rect->height;
  } else if (const auto* circle = shape.as<ZoneShape::Circle>()) {
    zone.min_x = circle->x - circle->radius;
    zone.min_y = circle->y - circle->radius;
    zone.max_x = circle->x + circle->radius;
    zone.max_y = circle->y + circle->radius;
  } else {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    zone.min_x = zone.min_y = kInf;
    zone.max_x = zone.max_y = -kInf;
    for (const Point& p : std::get<ZoneShape::Polygon>(shape.kind).points) {
      zone.min_x = std::fmin(zone.min_x, p.x);
      zone.min_y = std::fmin(zone.min_y, p.y);
      zone.max_x = std::fmax(zone.max_x, p.x);
      zone.max_y = std::fmax(zone.max_y, p.y);
    }
  }
  zone.shape = std::move(shape);
  return zone;
}

ZoneContact KeepOutZone::segment_contact(const PreparedZone& zone, Point3 start, Point3 end, double clearance,
                                         std::optional<double> top) {
  const double r = clearance;
  // Bounding box first: most moves of a job are far from any zone. A bound
  // that is not a number compares false and so never rejects.
  if (zone.min_x - r > std::fmax(start.x, end.x) || std::fmin(start.x, end.x) > zone.max_x + r) return {};
  if (zone.min_y - r > std::fmax(start.y, end.y) || std::fmin(start.y, end.y) > zone.max_y + r) return {};

  // The part of the move below the top, as fractions of the move.
  double t0 = 0.0;
  double t1 = 1.0;
  if (top) {
    const double d0 = start.z - *top;
    const double d1 = end.z - *top;
    const bool start_below = d0 < -kTopTolerance;
    const bool end_below = d1 < -kTopTolerance;
    if (!start_below && !end_below) return {};
    if (start_below != end_below) {
      const double crossing = std::clamp(d0 / (d0 - d1), 0.0, 1.0);
      (start_below ? t1 : t0) = crossing;
    }
  }

  const double dx = end.x - start.x;
  const double dy = end.y - start.y;
  auto at = [&](double t) { return Point{start.x + t * dx, start.y + t * dy}; };
  if (zone.shape.distance_to_segment(at(t0), at(t1)) > r) return {};

  // A hit: march along the move to where the clearance is first reached.
  const double length = std::hypot(dx, dy);
  if (length <= kVerticalMove) return {true, t0};
  double t = t0;
  for (int step = 0; step < kMaxMarchSteps; ++step) {
    const double gap = zone.shape.distance_to_point(at(t)) - r;
    if (gap <= kContactTolerance) return {true, t};
    t += gap / length;
    if (t >= t1) return {true, t1};
  }
  return {true, t};
}

}  // namespace vemro::profiles
