/*
 * Checks how a grid specification is validated, turned into an ordered probing plan and then into
 * the G-code lines of each point. A plan exists only for a specification without problems, and the
 * point lines and the surface height check both work from that plan. Point indexes follow the
 * probing order, which turns back on every second row. Message texts depend on the current
 * language, so tests that compare them open a language scope first.
 */
#include "probe/grid.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "support/float_values.hpp"
#include "support/language_scope.hpp"

namespace vemro::leveling {
namespace {

using Lines = std::vector<std::string>;
using vemro::testing::LanguageScope;

using vemro::testing::kNaN;

// Valid in everything but perhaps the point counts, so that each case changes only the setting it
// is about.
GridSpec spec(std::uint32_t nx, std::uint32_t ny) {
  GridSpec s;
  s.origin = {0, 0};
  s.size = {100, 60};
  s.points = {nx, ny};
  s.clearance = 5;
  s.depth = 2;
  s.feed = 60;
  return s;
}

// Applies one change to a usable specification and compares the whole list of problems, so both a
// missing message and an extra one fail the case.
TEST(GridSpecValidate, ChecksInOrder) {
  LanguageScope english("en");
  const std::string invalid = "Invalid value in the grid settings.";
  const std::string area = "The probed area must be at least 1 mm on each side.";
  const std::string count = "Use 2 to 30 points per axis.";
  const std::string many = "Too many points: 400 at most.";
  const std::string close = "The points are too close: at least 1 mm apart.";
  const std::string clearance = "The clearance height must be between 0.5 and 50 mm above zero.";
  const std::string depth = "The search depth must be between 0 and 20 mm below zero.";
  const std::string feed = "The probing feed must be positive.";
  const std::string fast =
      "High probing feed: the machine might not stop in time (300 mm/min at most, 60 recommended).";
  struct Case {
    const char* what;
    std::array<std::uint32_t, 2> points;
    void (*change)(GridSpec&);
    Lines problems;
  };
  // The limits themselves are accepted and the next value beyond is refused. 30 x 13 makes 390
  // points and passes; 20 x 21 makes 420, over the 400 allowed, though each axis is in range. 30
  // points on 20 mm leave 20 / 29, about 0.69 mm, between neighbours, while the 20 mm side itself
  // is long enough. A value that is not a number is reported alone, even with a feed of 0 beside
  // it; other problems add up in a fixed order.
  const Case kCases[] = {
      {"usable", {3, 2}, [](GridSpec&) {}, {}},
      {"limits", {3, 2}, [](GridSpec& s) { s.depth = 20, s.clearance = 0.5, s.feed = 300; }, {}},
      {"clearance 50", {3, 2}, [](GridSpec& s) { s.clearance = 50; }, {}},
      {"30 x 13", {30, 13}, [](GridSpec&) {}, {}},
      {"31 points", {31, 2}, [](GridSpec&) {}, {count}},
      {"one row", {5, 1}, [](GridSpec&) {}, {count}},
      {"20 x 21", {20, 21}, [](GridSpec&) {}, {many}},
      {"2 x 2 on 0.5 mm", {2, 2}, [](GridSpec& s) { s.size[0] = 0.5; }, {area, close}},
      {"30 points on 20 mm", {30, 2}, [](GridSpec& s) { s.size[0] = 20; }, {close}},
      {"clearance 0.4", {3, 2}, [](GridSpec& s) { s.clearance = 0.4; }, {clearance}},
      {"clearance 50.1", {3, 2}, [](GridSpec& s) { s.clearance = 50.1; }, {clearance}},
      {"depth 0", {3, 2}, [](GridSpec& s) { s.depth = 0; }, {depth}},
      {"depth 20.1", {3, 2}, [](GridSpec& s) { s.depth = 20.1; }, {depth}},
      {"feed 0", {3, 2}, [](GridSpec& s) { s.feed = 0; }, {feed}},
      {"feed 300.5", {3, 2}, [](GridSpec& s) { s.feed = 300.5; }, {fast}},
      {"origin not a number", {3, 2}, [](GridSpec& s) { s.origin[1] = kNaN, s.feed = 0; }, {invalid}},
      {"several", {1, 40}, [](GridSpec& s) { s.depth = -1, s.feed = 900; }, {count, depth, fast}},
  };
  for (const Case& c : kCases) {
    GridSpec s = spec(c.points[0], c.points[1]);
    c.change(s);
    EXPECT_EQ(validate(s), c.problems) << c.what;
  }

  LanguageScope french("fr");
  GridSpec s = spec(31, 2);
  EXPECT_EQ(validate(s), Lines{"Comptez de 2 à 30 points par axe."});
  s = spec(3, 2);
  s.clearance = 0;
  EXPECT_EQ(validate(s), Lines{"La hauteur de dégagement doit être comprise entre 0,5 et 50 mm au-dessus du zéro."});
}

// Odd rows are probed backwards, so the step to the next row needs no return across the grid. With
// 3 points on 100 mm the spacing is 100 / 2 = 50, giving X 10, 60, 110 from an origin at 10.
TEST(GridSpecProbePlan, RowsTurnBack) {
  GridSpec s = spec(3, 2);
  s.origin = {10, 20};
  const auto plan = probe_plan(s);
  ASSERT_TRUE(plan);
  using Index = std::array<std::uint32_t, 2>;
  EXPECT_EQ(plan->order, (std::vector<Index>{{0, 0}, {1, 0}, {2, 0}, {2, 1}, {1, 1}, {0, 1}}));
  using Xy = std::array<double, 2>;
  EXPECT_EQ(plan->points_xy(), (std::vector<Xy>{{10, 20}, {60, 20}, {110, 20}, {110, 80}, {60, 80}, {10, 80}}));

  LanguageScope english("en");
  s.feed = 300.5;
  // Planning runs the same validation, and its error carries the text of the problem found.
  EXPECT_EQ(probe_plan(s).error(),
            "High probing feed: the machine might not stop in time (300 mm/min at most, 60 "
            "recommended).");
}

// Only index 0 gets the M5 line. The mode words are repeated on every line, so no line depends on
// modes left by an earlier one.
TEST(LevelingPointGcode, FirstPointSetsTheModes) {
  const auto plan = probe_plan(spec(2, 2));
  ASSERT_TRUE(plan);
  EXPECT_EQ(point_gcode(*plan, 0),
            (Lines{"G21 G90 G94 M5", "G21 G90 G94 G0 Z5", "G21 G90 G94 G0 X0 Y0", "G21 G90 G94 G38.3 Z-2 F60"}));
  EXPECT_EQ(point_gcode(*plan, 1), (Lines{"G21 G90 G94 G0 Z5", "G21 G90 G94 G0 X100 Y0", "G21 G90 G94 G38.3 Z-2 F60"}));
  EXPECT_EQ(point_gcode(*plan, 2),
            (Lines{"G21 G90 G94 G0 Z5", "G21 G90 G94 G0 X100 Y60", "G21 G90 G94 G38.3 Z-2 F60"}));
  EXPECT_EQ(plan->raise_line(), "G21 G90 G94 G0 Z5");
}

TEST(LevelingSurfaceHeight, AtLeastOneMillimetreBelowTheClearance) {
  LanguageScope english("en");
  auto s = spec(2, 2);
  const auto plan = probe_plan(s);
  // The clearance is 5, so a surface at 4 leaves exactly 1 mm and passes, while 4.01 leaves 0.99
  // and is refused. An empty result means the height is accepted.
  EXPECT_FALSE(check_surface_height(*plan, 1, 4));
  EXPECT_FALSE(check_surface_height(*plan, 1, -1.5));
  EXPECT_EQ(check_surface_height(*plan, 1, 4.01),
            "Surface too high at point X 100 Y 0 (Z 4.01): less than 1 mm below the clearance "
            "height. Raise the clearance or redo the Z zero on the surface.");

  // 3.3 - 2.3 is just under 1 in binary: still on the limit.
  s.clearance = 3.3;
  EXPECT_FALSE(check_surface_height(*probe_plan(s), 0, 2.3));

  LanguageScope french("fr");
  // The height is rounded to two decimals and written with the decimal comma of the language:
  // 4.567 becomes 4,57.
  EXPECT_EQ(check_surface_height(*plan, 0, 4.567),
            "Surface trop haute au point X 0 Y 0 (Z 4,57) : moins de 1 mm sous la hauteur de "
            "dégagement. Relevez le dégagement ou refaites le zéro Z sur la surface.");
}

}  // namespace
}  // namespace vemro::leveling
