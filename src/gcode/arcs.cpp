#include "gcode/arcs.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vemro::gcode {

std::optional<Xy> arc_centre_from_radius(Xy start, Xy end, std::optional<Xy> offsets, std::optional<double> radius,
                                         bool clockwise) {
  if (offsets) return Xy{start.x + offsets->x, start.y + offsets->y};
  if (!radius) return std::nullopt;

  const double r = *radius;
  const Xy d{end.x - start.x, end.y - start.y};
  const double chord = std::hypot(d.x, d.y);
  if (chord < 1e-12) return std::nullopt;
  const double h2 = r * r - (chord / 2) * (chord / 2);
  // A radius a hair shorter than the half chord (rounded coordinates) is the
  // half chord; anything shorter cannot reach the end point.
  if (h2 < -1e-6 * std::max(std::fabs(r), 1.0)) return std::nullopt;
  const double h = std::sqrt(std::max(h2, 0.0));
  double side = clockwise ? -1 : 1;
  if (r < 0) side = -side;  // a negative radius asks for the long way round
  return Xy{start.x + d.x / 2 + h * side * -d.y / chord, start.y + d.y / 2 + h * side * d.x / chord};
}

Extents arc_extents(Xy start, Xy end, Xy centre, bool clockwise) {
  constexpr double kTwoPi = 2 * std::numbers::pi;
  const double radius = std::hypot(start.x - centre.x, start.y - centre.y);
  const double a0 = std::atan2(start.y - centre.y, start.x - centre.x);
  const double a1 = std::atan2(end.y - centre.y, end.x - centre.x);

  // Walk counter-clockwise from `from` through `sweep` radians.
  const double from = clockwise ? a1 : a0;
  double sweep = clockwise ? a0 - a1 : a1 - a0;
  if (std::hypot(start.x - end.x, start.y - end.y) < 1e-9) {
    sweep = kTwoPi + 1e-12;  // a full circle
  } else {
    if (sweep <= 1e-12) sweep += kTwoPi;
    sweep += 1e-12;
  }

  Extents box{{std::min(start.x, end.x), std::min(start.y, end.y)},
              {std::max(start.x, end.x), std::max(start.y, end.y)}};
  for (int quarter = 0; quarter < 4; ++quarter) {
    const double angle = quarter * (std::numbers::pi / 2);
    double along = std::fmod(angle - from, kTwoPi);
    if (along < 0) along += kTwoPi;
    if (along > sweep) continue;
    const double x = centre.x + radius * std::cos(angle);
    const double y = centre.y + radius * std::sin(angle);
    box.min = {std::min(box.min.x, x), std::min(box.min.y, y)};
    box.max = {std::max(box.max.x, x), std::max(box.max.y, y)};
  }
  return box;
}

}  // namespace vemro::gcode
