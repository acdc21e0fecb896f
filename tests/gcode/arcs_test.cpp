/*
 * Checks the arc geometry behind G2 and G3: the centre worked out from offsets or a radius, and
 * the box an arc sweeps.
 */
#include "gcode/arcs.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace vemro::gcode {
namespace {

void expect_near(std::optional<Xy> got, Xy want, std::string_view what) {
  // ASSERT leaves only this helper, before the empty optional is read; the calling test goes on.
  ASSERT_TRUE(got) << what;
  EXPECT_NEAR(got->x, want.x, 1e-9) << what;
  EXPECT_NEAR(got->y, want.y, 1e-9) << what;
}

TEST(Arcs, CentreFromOffsetsOrRadius) {
  const Xy origin{0, 0};
  const Xy ten{10, 0};
  // The offset is relative to the start: (1,1) + (2,0) = (3,1). The radius 99 is ignored.
  expect_near(arc_centre_from_radius({1, 1}, {5, 5}, Xy{2, 0}, 99.0, true), {3, 1}, "offsets win");
  expect_near(arc_centre_from_radius(origin, ten, std::nullopt, 5.0, true), {5, 0}, "half chord");
  expect_near(arc_centre_from_radius(origin, ten, std::nullopt, -5.0, false), {5, 0}, "minus half chord");
  // The radius is just under the half chord of 0.5; such a rounding gap is accepted, while 4
  // against 5 below is refused.
  expect_near(arc_centre_from_radius(origin, {1, 0}, std::nullopt, 0.5 - 1e-6, true), {0.5, 0}, "a hair short");

  // Half chord 5, so the centre lies sqrt(50 - 25) = 5 off the chord; direction and radius sign
  // choose the side.
  const double r = 5 * std::sqrt(2.0);
  expect_near(arc_centre_from_radius(origin, ten, std::nullopt, r, false), {5, 5}, "G3 short arc");
  expect_near(arc_centre_from_radius(origin, ten, std::nullopt, r, true), {5, -5}, "G2 short arc");
  expect_near(arc_centre_from_radius(origin, ten, std::nullopt, -r, false), {5, -5}, "G3 long arc");

  EXPECT_FALSE(arc_centre_from_radius(origin, ten, std::nullopt, 4.0, true));
  EXPECT_FALSE(arc_centre_from_radius(origin, origin, std::nullopt, 4.0, true));
  EXPECT_FALSE(arc_centre_from_radius(origin, ten, std::nullopt, std::nullopt, true));
}

TEST(Arcs, Extents) {
  struct Case {
    Xy start, end;
    bool clockwise;
    Xy min, max;
    std::string_view what;
  };
  // Clockwise from (1,0) to (0,1) passes (0,-1) and (-1,0), hence the full box.
  const Case kCases[] = {
      {{1, 0}, {0, 1}, false, {0, 0}, {1, 1}, "quarter counter-clockwise"},
      {{1, 0}, {0, 1}, true, {-1, -1}, {1, 1}, "three quarters clockwise"},
      {{1, 0}, {-1, 0}, false, {-1, 0}, {1, 1}, "upper half"},
      {{1, 0}, {-1, 0}, true, {-1, -1}, {1, 0}, "lower half"},
      {{1, 0}, {1, 0}, true, {-1, -1}, {1, 1}, "full circle"},
  };
  for (const auto& c : kCases) {
    const Extents box = arc_extents(c.start, c.end, {0, 0}, c.clockwise);
    EXPECT_NEAR(box.min.x, c.min.x, 1e-9) << c.what;
    EXPECT_NEAR(box.min.y, c.min.y, 1e-9) << c.what;
    EXPECT_NEAR(box.max.x, c.max.x, 1e-9) << c.what;
    EXPECT_NEAR(box.max.y, c.max.y, 1e-9) << c.what;
  }
}

}  // namespace
}  // namespace vemro::gcode
