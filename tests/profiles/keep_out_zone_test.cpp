#include "profiles/keep_out_zone.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include "support/float_values.hpp"

namespace vemro::profiles {
namespace {

using zone_geometry::point_in_polygon;
using zone_geometry::segment_polygon_distance;
using vemro::testing::kNaN;
using vemro::testing::kInf;

ZoneShape rect(double x, double y, double w, double h) { return {ZoneShape::Rect{x, y, w, h}}; }
ZoneShape circle(double x, double y, double r) { return {ZoneShape::Circle{x, y, r}}; }
ZoneShape polygon(std::vector<Point> points) { return {ZoneShape::Polygon{std::move(points)}}; }

std::vector<Point> points_on_circle(std::size_t count, double radius, Point centre = {}) {
  std::vector<Point> points;
  for (std::size_t i = 0; i < count; ++i) {
    const double a = 2 * M_PI * static_cast<double>(i) / static_cast<double>(count);
    points.push_back({centre.x + radius * std::cos(a), centre.y + radius * std::sin(a)});
  }
  return points;
}

TEST(ZoneShapeNormalize, Table) {
  struct Case {
    const char* what;
    ZoneShape in;
    std::optional<ZoneShape> out;
  };
  const Case kCases[] = {
      {"negative sizes", rect(10, 10, -5, -5), rect(5, 5, 5, 5)},
      {"negative width only", rect(10, 10, -5, 2), rect(5, 10, 5, 2)},
      {"zero width", rect(0, 0, 0, 5), std::nullopt},
      {"width not a number", rect(0, 0, kNaN, 5), std::nullopt},
      {"infinite height", rect(0, 0, 5, kInf), std::nullopt},
      {"far corner clamped", rect(1e9, -kInf, 3e5, 2), rect(100000, 0, 100000, 2)},
      {"radius -3", circle(1, 2, -3), circle(1, 2, 3)},
      {"radius 250000", circle(1, 2, 250000), circle(1, 2, 100000)},
      {"radius -250000", circle(1, 2, -250000), circle(1, 2, 100000)},
      {"radius 0", circle(1, 2, 0), std::nullopt},
      {"radius infinite", circle(1, 2, kInf), std::nullopt},
      {"centre not a number", circle(kNaN, 1e9, 1), circle(0, 100000, 1)},
      {"two points", polygon({{0, 0}, {1, 1}}), std::nullopt},
      {"points clamped", polygon({{1e9, 0}, {0, kNaN}, {1, 1}}), polygon({{100000, 0}, {0, 0}, {1, 1}})},
  };
  for (const Case& c : kCases) EXPECT_EQ(ZoneShape::normalize(c.in), c.out) << c.what;

  // A large outline is kept whole or refused whole, never cut short.
  const std::vector<Point> most = points_on_circle(kMaxPolygonPoints, 10);
  const auto kept = ZoneShape::normalize(polygon(most));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->as<ZoneShape::Polygon>()->points, most);
  EXPECT_EQ(ZoneShape::normalize(polygon(points_on_circle(kMaxPolygonPoints + 1, 10))), std::nullopt);
}

TEST(KeepOutZoneNormalize, NameTopAndMargin) {
  KeepOutZone zone;
  zone.name = "  " + std::string(100, 'a') + " \t";
  zone.margin = -2;
  zone.top = kNaN;
  zone.top_reference = 2e5;
  auto n = KeepOutZone::normalize(zone);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->name, std::string(80, 'a'));
  EXPECT_EQ(n->margin, 0);
  EXPECT_EQ(n->top, std::nullopt);
  EXPECT_EQ(n->top_reference, 100000);
  EXPECT_TRUE(n->enabled);

  std::string accented;
  for (int i = 0; i < 80; ++i) accented += "é";
  zone.name = accented + "é";
  zone.margin = 250;
  zone.top = -3;
  n = KeepOutZone::normalize(zone);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->name, accented);  // 80 characters, 160 bytes
  EXPECT_EQ(n->margin, 100);
  EXPECT_EQ(n->top, -3);

  zone.margin = kInf;
  EXPECT_EQ(KeepOutZone::normalize(zone)->margin, 1);

  zone.enabled = false;
  zone.shape = rect(0, 0, 0, 1);
  EXPECT_EQ(KeepOutZone::normalize(zone), std::nullopt);  // no shape, no zone
}

TEST(KeepOutZoneNormalize, AListKeepsItsUsableZonesInOrderAndNamesTheOthers) {
  KeepOutZone clamp;
  clamp.name = "Clamp";
  clamp.margin = -10;
  KeepOutZone flat;  // a rectangle without a height
  flat.name = " " + std::string(90, 'v') + " ";
  flat.shape = rect(0, 0, 5, 0);
  KeepOutZone dot;  // unnamed, a circle without a radius
  dot.shape = circle(0, 0, 0);
  KeepOutZone pin;
  pin.shape = circle(1, 2, -3);

  const std::vector<KeepOutZone> zones = {clamp, flat, dot, pin};
  const UsableZones usable = usable_zones(zones);
  ASSERT_EQ(usable.zones.size(), 2u);
  EXPECT_EQ(usable.zones[0], *KeepOutZone::normalize(clamp));
  EXPECT_EQ(usable.zones[1], *KeepOutZone::normalize(pin));
  EXPECT_EQ(usable.dropped, (std::vector<UsableZones::Dropped>{{1, std::string(80, 'v')}, {2, ""}}));
  EXPECT_TRUE(usable_zones({}).zones.empty());
}

TEST(ZoneGeometry, PointInPolygon) {
  const std::vector<Point> square = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  const std::vector<Point> reversed(square.rbegin(), square.rend());
  struct Case {
    Point p;
    bool inside;
  };
  constexpr Case kCases[] = {
      {{5, 5}, true},      {{0, 0}, true},          {{10, 10}, true}, {{5, 0}, true},   {{0, 5}, true},
      {{5, -1e-6}, false}, {{10 + 1e-6, 5}, false}, {{15, 5}, false}, {{-1, 5}, false}, {{5, 10 + 1e-10}, true},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(point_in_polygon(square, c.p), c.inside) << c.p.x << "," << c.p.y;
    EXPECT_EQ(point_in_polygon(reversed, c.p), c.inside) << c.p.x << "," << c.p.y;
  }
  EXPECT_FALSE(point_in_polygon({}, {0, 0}));
  // A concave outline: the notch is outside.
  const std::vector<Point> u_shape = {{0, 0}, {9, 0}, {9, 9}, {6, 9}, {6, 3}, {3, 3}, {3, 9}, {0, 9}};
  EXPECT_FALSE(point_in_polygon(u_shape, {4.5, 6}));
  EXPECT_TRUE(point_in_polygon(u_shape, {1.5, 6}));
}

TEST(ZoneGeometry, Distances) {
  const ZoneShape r = rect(0, 0, 10, 10);
  EXPECT_EQ(r.distance_to_point({5, 5}), 0);
  EXPECT_EQ(r.distance_to_point({13, 14}), 5);
  EXPECT_EQ(r.distance_to_point({-2, 5}), 2);
  EXPECT_EQ(circle(0, 0, 2).distance_to_point({3, 4}), 3);
  EXPECT_EQ(circle(0, 0, 2).distance_to_point({1, 0}), 0);
  const ZoneShape triangle = polygon({{0, 0}, {10, 0}, {0, 10}});
  EXPECT_EQ(triangle.distance_to_point({1, 1}), 0);
  EXPECT_DOUBLE_EQ(triangle.distance_to_point({10, 10}), std::sqrt(50.0));

  // Straight through without an end inside.
  EXPECT_EQ(r.distance_to_segment({-5, 5}, {15, 5}), 0);
  EXPECT_EQ(triangle.distance_to_segment({-5, 2}, {20, 2}), 0);
  EXPECT_EQ(r.distance_to_segment({-5, 13}, {15, 13}), 3);
  EXPECT_EQ(r.distance_to_segment({5, 5}, {6, 6}), 0);  // wholly inside
  EXPECT_EQ(circle(0, 0, 1).distance_to_segment({-5, 3}, {5, 3}), 2);
  EXPECT_EQ(segment_polygon_distance({}, {0, 0}, {1, 1}), kInf);
  // Touching a corner exactly counts as meeting.
  EXPECT_EQ(r.distance_to_segment({10, 20}, {10, 10}), 0);
}

TEST(ZoneContact, Moves) {
  const PreparedZone box = KeepOutZone::prepare(rect(0, 0, 10, 10));
  EXPECT_EQ(box.min_x, 0);
  EXPECT_EQ(box.max_y, 10);
  struct Case {
    const char* what;
    Point3 start, end;
    double clearance;
    std::optional<double> top;
    ZoneContact expected;
  };
  const Case kCases[] = {
      {"far away", {50, 50, 0}, {60, 60, 0}, 1, std::nullopt, {}},
      {"straight across, no top", {-10, 5, 0}, {20, 5, 0}, 0, std::nullopt, {true, 10.0 / 30.0}},
      {"within clearance", {-10, 11, 0}, {20, 11, 0}, 1.5, std::nullopt, {true, (10 - std::sqrt(1.25)) / 30}},
      {"outside clearance", {-10, 12, 0}, {20, 12, 0}, 1.5, std::nullopt, {}},
      {"above the top", {-10, 5, 6}, {20, 5, 6}, 0, 5.0, {}},
      {"grazing the top", {-10, 5, 5 - 1e-10}, {20, 5, 5}, 0, 5.0, {}},
      {"below the top", {-10, 5, 4}, {20, 5, 4}, 0, 5.0, {true, 10.0 / 30.0}},
      {"vertical plunge", {5, 5, 20}, {5, 5, -5}, 0, 5.0, {true, 0.6}},
      {"vertical plunge, no top", {5, 5, 20}, {5, 5, -5}, 0, std::nullopt, {true, 0}},
      {"starts inside the clearance", {5, 5, 0}, {30, 5, 0}, 1, std::nullopt, {true, 0}},
      // Descends over the zone, reaching the top only past it.
      {"descends beyond the zone", {0, 5, 10}, {20, 5, 0}, 0, 2.0, {}},
      // Crosses the top halfway, already over the zone: hit from there on.
      {"descends onto the zone", {-10, 5, 10}, {20, 5, 0}, 0, 5.0, {true, 0.5}},
      // Starts below and climbs out before reaching the zone.
      {"climbs out first", {-10, 5, 0}, {20, 5, 10}, 0, 1.0, {}},
  };
  for (const Case& c : kCases) {
    const ZoneContact got = KeepOutZone::segment_contact(box, c.start, c.end, c.clearance, c.top);
    EXPECT_EQ(got.hit, c.expected.hit) << c.what;
    if (got.hit && c.expected.hit) {
      EXPECT_NEAR(got.t, c.expected.t, 1e-6) << c.what;
    }
  }
}

TEST(ZoneContact, PolygonAndCircle) {
  const PreparedZone ring = KeepOutZone::prepare(polygon(points_on_circle(1000, 50)));
  EXPECT_NEAR(ring.max_x, 50, 1e-9);
  // Inside the box, outside the polygon: the corner of the box.
  EXPECT_FALSE(KeepOutZone::segment_contact(ring, {48, 48, 0}, {49, 49, 0}, 0.5, std::nullopt).hit);
  const ZoneContact hit = KeepOutZone::segment_contact(ring, {-100, 0, 0}, {100, 0, 0}, 0, std::nullopt);
  EXPECT_TRUE(hit.hit);
  EXPECT_NEAR(hit.t, 0.25, 1e-4);

  const PreparedZone disc = KeepOutZone::prepare(circle(0, 0, 10));
  EXPECT_EQ(disc.min_y, -10);
  const ZoneContact c = KeepOutZone::segment_contact(disc, {-30, 0, 0}, {30, 0, 0}, 2, std::nullopt);
  EXPECT_TRUE(c.hit);
  EXPECT_NEAR(c.t, 18.0 / 60.0, 1e-6);

  const PreparedZone empty = KeepOutZone::prepare(polygon({}));
  EXPECT_GT(empty.min_x, empty.max_x);  // an inverted box rejects every move
  EXPECT_FALSE(KeepOutZone::segment_contact(empty, {0, 0, 0}, {1, 1, 0}, 1, std::nullopt).hit);
}

// Every outline up to the largest a zone may have is tested whole: where a
// move first comes within the clearance does not depend on how many points
// draw the edge it meets.
TEST(ZoneContact, LargeAndConcaveOutlinesAreMetWhereTheyStand) {
  // Rings of radius 30 around (100, 100), each with a point on both axes
  // through the centre; tool radius 1.5 plus margin 1.
  constexpr double kClearance = 2.5;
  // A U: a 60 mm square with a 20 mm wide notch cut down from its top to Y 20.
  const std::vector<Point> u = {{0, 0}, {60, 0}, {60, 60}, {40, 60}, {40, 20}, {20, 20}, {20, 60}, {0, 60}};
  struct Case {
    const char* what;
    std::vector<Point> outline;
    Point3 start;
    Point3 end;
    std::optional<double> x;  // where the contact stands along the move, X or Y as the move runs; none: clear
    bool along_y = false;
  };
  std::vector<Case> cases;
  for (std::size_t count : {std::size_t{4}, std::size_t{200}, kMaxPolygonPoints}) {
    const std::vector<Point> ring = points_on_circle(count, 30, {100, 100});
    // Straight at the centre: met at the vertex on its way.
    cases.push_back({"into the centre", ring, {0, 100, 0}, {100, 100, 0}, 67.5});
    // Across the ring, neither end inside: a square meets it on its slanted
    // edge, a fine ring where the circle of radius 32.5 stands.
    cases.push_back({"crossing an edge", ring, {40, 120, 0}, {160, 120, 0},
                     count == 4 ? 90 - 2.5 * std::sqrt(2.0) : 100 - std::sqrt(32.5 * 32.5 - 20 * 20)});
    // Within the clearance of the top only.
    cases.push_back({"grazing the top", ring, {0, 132.4, 0}, {200, 132.4, 0},
                     count == 4 ? 100 - std::sqrt(2.5 * 2.5 - 2.4 * 2.4) : 100 - std::sqrt(32.5 * 32.5 - 32.4 * 32.4)});
    cases.push_back({"passing above the top", ring, {0, 132.6, 0}, {200, 132.6, 0}, std::nullopt});
  }
  cases.push_back({"down the notch", u, {30, 100, 0}, {30, 25, 0}, std::nullopt, true});
  cases.push_back({"down the notch to its floor", u, {30, 100, 0}, {30, 0, 0}, 22.5, true});
  cases.push_back({"across the notch", u, {25, 40, 0}, {35, 40, 0}, std::nullopt});
  cases.push_back({"out of the notch through its wall", u, {30, 40, 0}, {100, 40, 0}, 37.5});
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.what << ", " << c.outline.size() << " points");
    const auto shape = ZoneShape::normalize(polygon(c.outline));
    ASSERT_TRUE(shape);
    const ZoneContact got = KeepOutZone::segment_contact(KeepOutZone::prepare(*shape), c.start, c.end, kClearance,
                                                         std::nullopt);
    ASSERT_EQ(got.hit, c.x.has_value());
    if (!c.x) continue;
    const double from = c.along_y ? c.start.y : c.start.x;
    const double to = c.along_y ? c.end.y : c.end.x;
    // A ring of 200 points lies up to 4 µm inside its circle (one of 1000,
    // 0.15 µm), which moves a grazing contact by some 50 µm (2 µm).
    EXPECT_NEAR(from + got.t * (to - from), *c.x, c.outline.size() >= 200 ? 0.1 : 1e-3);
  }
}

}  // namespace
}  // namespace vemro::profiles
