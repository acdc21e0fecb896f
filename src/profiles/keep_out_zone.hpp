#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vemro::profiles {

// A point of the XY plane, and the end of a move in space (millimetres).
struct Point {
  double x = 0.0;
  double y = 0.0;
  bool operator==(const Point&) const = default;
};
struct Point3 {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
  bool operator==(const Point3&) const = default;
};

// The most points a polygon zone may have: an outline with more is refused
// whole. The cost of every contact test grows with it.
inline constexpr std::size_t kMaxPolygonPoints = 1000;

// The outline of a keep-out zone in the XY plane, tagged by "kind" in JSON.
struct ZoneShape {
  // (x, y) is a corner; the sizes run from it (either sign until normalised).
  struct Rect {
    double x = 0.0;
    double y = 0.0;
    double width = 0.0;
    double height = 0.0;
    bool operator==(const Rect&) const = default;
  };
  struct Circle {
    double x = 0.0;  // centre
    double y = 0.0;
    double radius = 0.0;
    bool operator==(const Circle&) const = default;
  };
  // Runs through the points in order and closes back to the first.
  struct Polygon {
    std::vector<Point> points;
    bool operator==(const Polygon&) const = default;
  };

  // Alternatives in the order of their "kind" names.
  using Kind = std::variant<Rect, Circle, Polygon>;
  Kind kind{Rect{}};

  template <class T>
  const T* as() const {
    return std::get_if<T>(&kind);
  }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(kind);
  }

  // The cleaned shape that every other operation may rely on, or none when
  // the shape is unusable: coordinates finite and within ±100000 mm, a
  // rectangle with positive sizes from its least corner, a circle with
  // 0 < radius <= 100000, a polygon of 3 to kMaxPolygonPoints points.
  static std::optional<ZoneShape> normalize(ZoneShape shape);

  // XY distance from the point to the shape, 0 inside (normalised shapes).
  double distance_to_point(Point p) const;
  // Least XY distance between the segment AB and the shape, 0 when they meet.
  double distance_to_segment(Point a, Point b) const;

  bool operator==(const ZoneShape&) const = default;
};

inline constexpr std::array<std::string_view, 3> kZoneShapeKinds = {"rect", "circle", "polygon"};

// A normalised shape with its XY bounding box, ready for many contact tests.
struct PreparedZone {
  ZoneShape shape;
  double min_x = 0.0;
  double min_y = 0.0;
  double max_x = 0.0;
  double max_y = 0.0;
};

// Where a move first comes within the clearance of a zone.
struct ZoneContact {
  bool hit = false;
  double t = 0.0;  // fraction of the move in [0, 1]; meaningless without a hit
  bool operator==(const ZoneContact&) const = default;
};

// A named region that the tool must not enter: a clamp, a vice, a fixture.
// A profile's zones are in machine coordinates, a client's project zones in
// work coordinates. A default-constructed zone is the one an empty JSON
// object gives.
struct KeepOutZone {
  std::string name;
  ZoneShape shape{ZoneShape::Rect{0.0, 0.0, 50.0, 50.0}};
  // Height of the zone's top; the zone covers what lies below it. None: the
  // zone covers every height.
  std::optional<double> top;
  // Clearance kept around the zone (added to the tool radius, and above the top).
  double margin = 1.0;
  bool enabled = true;
  // The Z reference in force when `top` was set.
  std::optional<double> top_reference;

  // The cleaned zone (name trimmed and cut to 80 characters, shape
  // normalised, top and margin bounded), or none when its shape is unusable.
  static std::optional<KeepOutZone> normalize(KeepOutZone zone);

  // The shape of a normalised zone with its bounding box.
  static PreparedZone prepare(ZoneShape shape);

  // Whether the straight move from `start` to `end` comes within `clearance`
  // of the zone below `top` (the zone's top in the move's coordinates, none
  // for a zone without a top), and at which fraction of the move it first
  // does. Rejects on the bounding box before any exact distance: it runs for
  // every move of a job.
  static ZoneContact segment_contact(const PreparedZone& zone, Point3 start, Point3 end, double clearance,
                                     std::optional<double> top);

  bool operator==(const KeepOutZone&) const = default;
};

// A list of zones as the checks use it: every zone through
// KeepOutZone::normalize, in order. Every road that installs zones (the
// profile's, a client's, a job's) goes through it, so that a raw margin or
// size never reaches a check.
struct UsableZones {
  // A zone left out for its unusable shape. It protects nothing, which the
  // one who drew it must be told.
  struct Dropped {
    std::size_t position = 0;  // 0-based, in the list given
    std::string name;          // trimmed and cut as normalize cuts it
    bool operator==(const Dropped&) const = default;
  };
  std::vector<KeepOutZone> zones;
  std::vector<Dropped> dropped;
};
UsableZones usable_zones(std::span<const KeepOutZone> zones);

}  // namespace vemro::profiles

// The plane geometry behind the zones; pure functions of 64-bit floats.
namespace vemro::zone_geometry {

using profiles::Point;

// Distance from P to the segment AB (to A when A and B coincide).
double point_segment_distance(Point p, Point a, Point b);

// Even-odd rule over the closed polygon; a point on the outline (within
// 1e-9) is inside. An empty list holds no point.
bool point_in_polygon(std::span<const Point> points, Point p);

// Distance from P to the closed polygon, 0 inside or on its outline.
double polygon_point_distance(std::span<const Point> points, Point p);

// Least distance between the segment AB and the closed polygon, 0 when the
// segment touches, crosses or lies in it.
double segment_polygon_distance(std::span<const Point> points, Point a, Point b);

}  // namespace vemro::zone_geometry
