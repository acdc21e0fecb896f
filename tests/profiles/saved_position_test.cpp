/*
 * Checks the G-code that leads to a saved position, where Z goes to a travel height first, X and Y
 * follow and a feed move down comes last if a usable depth is stored, and how a travel height is
 * derived from an optional distance.
 */
#include "profiles/saved_position.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include "support/float_values.hpp"

namespace vemro::profiles {
namespace {

using Lines = std::vector<std::string>;
using vemro::testing::kNaN;
using vemro::testing::kInf;

TEST(SavedPosition, GotoLines) {
  struct Case {
    std::optional<double> z;
    double feed, safe;
    Lines lines;
  };
  // A safe height of 3, NaN or minus infinity is replaced by -0.5, and a feed of 0 or NaN by 1. A
  // NaN depth counts as none, so no G1 line follows.
  const Case kCases[] = {
      {std::nullopt, 500, 3, {"G21 G94 G53 G0 Z-0.5", "G21 G94 G53 G0 X10 Y20"}},
      {-42.1234, 0, -5, {"G21 G94 G53 G0 Z-5", "G21 G94 G53 G0 X10 Y20", "G21 G94 G53 G1 Z-42.123 F1"}},
      {-2, 0, -5, {"G21 G94 G53 G0 Z-5", "G21 G94 G53 G0 X10 Y20", "G21 G94 G53 G1 Z-5 F1"}},  // never climbs
      {-30, 800.5, kNaN, {"G21 G94 G53 G0 Z-0.5", "G21 G94 G53 G0 X10 Y20", "G21 G94 G53 G1 Z-30 F800.5"}},
      {-30, kNaN, -kInf, {"G21 G94 G53 G0 Z-0.5", "G21 G94 G53 G0 X10 Y20", "G21 G94 G53 G1 Z-30 F1"}},
      {kNaN, 500, -5, {"G21 G94 G53 G0 Z-5", "G21 G94 G53 G0 X10 Y20"}},
  };
  for (const Case& c : kCases) {
    const SavedPosition p{"p", 10, 20, c.z};
    EXPECT_EQ(p.goto_lines(c.feed, c.safe), c.lines) << c.z.value_or(99) << " " << c.feed << " " << c.safe;
  }
}

TEST(SavedPosition, TravelHeight) {
  // The distance is negated and capped at -0.5, so 0.4 gives -0.5 and not -0.4.
  EXPECT_EQ(SavedPosition::travel_height(3.0), -3.0);
  EXPECT_EQ(SavedPosition::travel_height(0.4), -0.5);
  EXPECT_EQ(SavedPosition::travel_height(0.5), -0.5);
  EXPECT_EQ(SavedPosition::travel_height(std::nullopt), -0.5);
  EXPECT_EQ(SavedPosition::travel_height(kNaN), -0.5);
  EXPECT_EQ(SavedPosition::travel_height(kInf), -0.5);
}

}  // namespace
}  // namespace vemro::profiles
