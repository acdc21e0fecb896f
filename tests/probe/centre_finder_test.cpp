/*
 * Checks the circle drawn through three probed edge points: its centre and diameter, or the reason
 * it is refused. Points too close together, points nearly in line and a centre outside the
 * machine's travel each have their own refusal, which a separate function turns into text in the
 * current language. The work area matters only for the centre, and only when the machine's
 * coordinate space is known.
 */
#include "probe/centre_finder.hpp"

#include <gtest/gtest.h>

#include "support/language_scope.hpp"

namespace vemro::probe {
namespace {

using vemro::testing::LanguageScope;
using Points = std::array<std::array<double, 2>, 3>;

constexpr WorkArea kAnywhere{{800, 600}, MachineSpace::unknown};
// Same travel, different side of zero: here X is valid from -800 to 0, and in the positive space
// from 0 to 800.
constexpr WorkArea kNegative{{800, 600}, MachineSpace::negative};
constexpr WorkArea kPositive{{800, 600}, MachineSpace::positive};

TEST(CircleThroughPoints, Refusals) {
  struct Case {
    const char* what;
    Points points;
    WorkArea area;
    CenterRefusal refusal;
  };
  // The distances are √(3² + 3.9²) = 4.92 and √(2² + 1²) = 2.24, both under 5. The last circle has
  // its centre at (810, 10), past the 800 mm travel.
  const Case kCases[] = {
      {"P1-P2 under 5 mm", {{{0, 0}, {3, 3.9}, {10, 0}}}, kAnywhere, CenterRefusal::TooClose},
      {"P2-P3 under 5 mm", {{{0, 0}, {10, 0}, {12, 1}}}, kAnywhere, CenterRefusal::TooClose},
      {"aligned", {{{0, 0}, {50, 0}, {100, 0}}}, kAnywhere, CenterRefusal::Aligned},
      {"nearly aligned", {{{0, 0}, {50, 0}, {100, 0.00001}}}, kAnywhere, CenterRefusal::Aligned},
      {"centre (5, 5) in negative space", {{{-5, 5}, {5, 15}, {15, 5}}}, kNegative, CenterRefusal::OutsideWorkArea},
      {"centre beyond the travel", {{{800, 10}, {810, 20}, {820, 10}}}, kPositive, CenterRefusal::OutsideWorkArea},
  };
  for (const Case& c : kCases) {
    const auto fit = circle_through_points(c.points, c.area);
    ASSERT_FALSE(fit) << c.what;
    EXPECT_EQ(fit.error(), c.refusal) << c.what;
  }
}

TEST(CircleThroughPoints, Fits) {
  struct Case {
    const char* what;
    Points points;
    WorkArea area;
    CircleFit fit;
  };
  // In the first two cases some points lie outside the area, yet the centre (0, 0) is on its edge
  // and is accepted. The distance limit is inclusive too: (3, 4) is exactly 5 from the origin.
  const Case kCases[] = {
      {"negative space, centre on the bound", {{{-10, 0}, {0, 10}, {10, 0}}}, kNegative, {{0, 0}, 20}},
      {"positive space, centre on the bound", {{{-10, 0}, {0, 10}, {10, 0}}}, kPositive, {{0, 0}, 20}},
      {"exactly 5 mm apart", {{{0, 0}, {3, 4}, {10, 0}}}, kAnywhere, {{5, -0.625}, 10.077822185373186}},
      {"off-centre", {{{-110, -200}, {-100, -190}, {-90, -200}}}, kNegative, {{-100, -200}, 20}},
  };
  for (const Case& c : kCases) {
    const auto fit = circle_through_points(c.points, c.area);
    ASSERT_TRUE(fit) << c.what;
    EXPECT_NEAR(fit->centre[0], c.fit.centre[0], 1e-9) << c.what;
    EXPECT_NEAR(fit->centre[1], c.fit.centre[1], 1e-9) << c.what;
    EXPECT_NEAR(fit->diameter, c.fit.diameter, 1e-9) << c.what;
  }
  // One millimetre off the line is enough for a circle. Its centre is near (25, 2500), far beyond
  // the travel, and passes only because the space is unknown.
  EXPECT_TRUE(circle_through_points({{{0, 0}, {50, 0}, {100, 1}}}, kAnywhere));
}

TEST(CheckCenterPoints, Texts) {
  LanguageScope english("en");
  EXPECT_EQ(check_center_points(CenterRefusal::TooClose),
            "Points too close: spread them further apart around the edge (jog from Vemro, never by "
            "hand).");
  EXPECT_EQ(check_center_points(CenterRefusal::Aligned),
            "Points are aligned: no circle goes through them. Take one of the points again.");
  EXPECT_EQ(check_center_points(CenterRefusal::OutsideWorkArea),
            "Center outside the work area: check the machine homing and the recorded points.");
  LanguageScope french("fr");
  EXPECT_EQ(check_center_points(CenterRefusal::Aligned),
            "Points alignés : aucun cercle ne passe par eux. Reprenez un des points.");
}

}  // namespace
}  // namespace vemro::probe
