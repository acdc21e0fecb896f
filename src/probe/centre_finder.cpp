/*
 * Finds the circle through three probed points and explains a refusal in words.
 * circle_through_points() rejects points that are too close, then points nearly in line, and only
 * then solves for the centre and checks it against the machine's travel. check_center_points()
 * turns the resulting refusal into a message for the operator.
 */
#include "probe/centre_finder.hpp"

#include <algorithm>
#include <cmath>

#include "i18n/text.hpp"

namespace vemro::probe {

namespace {

// Points closer than this cannot place a circle precisely.
constexpr double kMinimumSpread = 5.0;
// Three points are aligned when twice the area of their triangle is below
// this share of the longest side squared.
constexpr double kAlignedRatio = 1e-6;
// A centre this close outside the travel still counts as inside.
constexpr double kEdge = 1e-6;

using Point = std::array<double, 2>;

double distance(const Point& a, const Point& b) { return std::hypot(a[0] - b[0], a[1] - b[1]); }

bool within(double value, double low, double high) { return value >= low && value <= high; }

}  // namespace

std::expected<CircleFit, CenterRefusal> circle_through_points(const std::array<Point, 3>& points,
                                                              const WorkArea& area) {
  const auto& [p1, p2, p3] = points;
  const double sides[] = {distance(p1, p2), distance(p2, p3), distance(p1, p3)};
  for (double side : sides) {
    if (side < kMinimumSpread) return std::unexpected(CenterRefusal::TooClose);
  }

  const auto [x1, y1] = p1;
  const auto [x2, y2] = p2;
  const auto [x3, y3] = p3;
  // Four times the signed area of the triangle, so its sign depends on the order of the points.
  // For (0,0), (10,0) and (0,10) the area is 50 and d is 200.
  const double d = 2 * (x1 * (y2 - y3) + x2 * (y3 - y1) + x3 * (y1 - y2));
  const double longest = std::max({sides[0], sides[1], sides[2]});
  // Scaling by the longest side makes the test independent of the circle's size. It also protects
  // the divisions below: the sides are at least 5 here, so d = 0 is refused.
  if (kAlignedRatio * longest * longest > std::fabs(d)) {
    return std::unexpected(CenterRefusal::Aligned);
  }

  const double s1 = x1 * x1 + y1 * y1;
  const double s2 = x2 * x2 + y2 * y2;
  const double s3 = x3 * x3 + y3 * y3;
  // The sign of d cancels in the quotients, so the points may come in either turning direction. In
  // the example s is 0, 100 and 100, which gives the centre (5, 5) and a diameter of 14.14.
  const Point centre = {(s1 * (y2 - y3) + s2 * (y3 - y1) + s3 * (y1 - y2)) / d,
                        (s1 * (x3 - x2) + s2 * (x1 - x3) + s3 * (x2 - x1)) / d};

  // With an unknown space the centre is accepted unchecked. Otherwise the points must share the
  // travel's origin: for a travel of 300, an X of -20 lies outside 0 to 300 but inside -300 to 0.
  if (area.space != MachineSpace::unknown) {
    for (std::size_t axis = 0; axis < 2; ++axis) {
      const double travel = area.travel[axis];
      const bool inside = area.space == MachineSpace::positive ? within(centre[axis], -kEdge, travel + kEdge)
                                                               : within(centre[axis], -travel - kEdge, kEdge);
      if (!inside) return std::unexpected(CenterRefusal::OutsideWorkArea);
    }
  }
  return CircleFit{centre, 2 * distance(centre, p1)};
}

std::string check_center_points(CenterRefusal refusal) {
  switch (refusal) {
    case CenterRefusal::TooClose:
      return i18n::text_string(
          "Points trop proches : écartez-les davantage sur le pourtour (au jog depuis Vemro, "
          "jamais à la main).",
          "Points too close: spread them further apart around the edge (jog from Vemro, never by "
          "hand).");
    case CenterRefusal::Aligned:
      return i18n::text_string("Points alignés : aucun cercle ne passe par eux. Reprenez un des points.",
                               "Points are aligned: no circle goes through them. Take one of the points again.");
    // Leaves the switch for the text below it, so the function returns a message on every path.
    case CenterRefusal::OutsideWorkArea: break;
  }
  return i18n::text_string(
      "Centre hors de la zone de travail : vérifiez la prise d'origine de la machine et les points "
      "relevés.",
      "Center outside the work area: check the machine homing and the recorded points.");
}

}  // namespace vemro::probe
