#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vemro::profiles {

// A named machine position that the user can go back to.
struct SavedPosition {
  std::string name;
  double x = 0.0;  // machine coordinates, mm
  double y = 0.0;
  // None: going there ends at the travel height above X, Y.
  std::optional<double> z;

  // The highest a move travels on a machine whose Z runs up to 0: 0.5 mm
  // below machine Z 0, clear of the limit switch.
  static constexpr double kHighestTravel = -0.5;

  // The machine Z of travel moves for a clearance: its negation when it is
  // finite and above 0.5 mm, else -0.5.
  static double travel_height(std::optional<double> clearance);

  // A rapid up to the safe height, a rapid over X Y, and a feed move down
  // to Z when there is one; machine coordinates throughout, never above
  // `top` (by default 0.5 mm below machine Z 0; the caller's own where the
  // controller puts Z elsewhere). Each line selects millimetres itself: the
  // controller may have been left in inches.
  std::vector<std::string> goto_lines(double feed, double safe_height, double top = kHighestTravel) const;

  bool operator==(const SavedPosition&) const = default;
};

}  // namespace vemro::profiles
