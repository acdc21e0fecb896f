/*
 * Builds the G-code that reaches a stored position: Z goes to the safe height before X and Y move,
 * and any descent comes last.
 */
#include "profiles/saved_position.hpp"

#include <algorithm>
#include <cmath>

#include "profiles/macros.hpp"

namespace vemro::profiles {

double SavedPosition::travel_height(std::optional<double> clearance) {
  if (clearance && std::isfinite(*clearance) && *clearance > 0.5) return -*clearance;
  return kHighestTravel;
}

std::vector<std::string> SavedPosition::goto_lines(double feed, double safe_height, double top) const {
  using macros::format_coord;
  // With `top` at -0.5, a safe height of 3 or NaN becomes -0.5, and -5 stays.
  const double safe = (std::isfinite(safe_height) && safe_height < top) ? safe_height : top;
  std::vector<std::string> lines = {
      "G21 G94 G53 G0 Z" + format_coord(safe),
      "G21 G94 G53 G0 X" + format_coord(x) + " Y" + format_coord(y),
  };
  // A stored Z above the safe height is held at it: -2 with a safe height of -5 gives -5.
  if (z && std::isfinite(*z)) {
    // fmax drops a feed that is not a number.
    lines.push_back("G21 G94 G53 G1 Z" + format_coord(std::min(*z, safe)) + " F" + format_coord(std::fmax(feed, 1.0)));
  }
  return lines;
}

}  // namespace vemro::profiles
