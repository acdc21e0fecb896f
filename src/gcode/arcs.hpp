#pragma once

#include <optional>

// Geometry of G2/G3 arcs in the XY plane.
namespace vemro::gcode {

struct Xy {
  double x = 0;
  double y = 0;
  bool operator==(const Xy&) const = default;
};

// The centre of an arc: start + offsets when I/J offsets are given; else,
// from a radius, the centre on the side that the direction selects (a
// negative radius selects the arc longer than half a circle). None without
// either, for a zero chord, or for a radius too short for the chord (up to
// 1e-6 of slack is taken as the half chord exactly).
std::optional<Xy> arc_centre_from_radius(Xy start, Xy end, std::optional<Xy> offsets, std::optional<double> radius,
                                         bool clockwise);

// The XY bounding box of an arc; a start equal to the end is a full circle.
struct Extents {
  Xy min;
  Xy max;
};
Extents arc_extents(Xy start, Xy end, Xy centre, bool clockwise);

}  // namespace vemro::gcode
