#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

// The numbers a machine can use, one range per kind of quantity, for every
// number a client's command carries: a number outside its range (or not
// finite) refuses the command before anything goes to the controller. The
// bounds are generous enough for any real machine; they keep out what no
// machine can do, such as a feed of 1e300 written into a jog line.
namespace vemro::vue {

enum class Unit : std::uint8_t { mm, mm_per_min, rpm, seconds };

struct NumberRange {
  double low = 0;          // -infinity: only the top is bounded here
  bool above_low = false;  // low itself is outside (a feed must be above 0)
  double high = 0;
  Unit unit = Unit::mm;

  // A finite number within the bounds.
  bool holds(double value) const;

  // The same range without its lower bound, for a number whose low values
  // have a meaning or a refusal of their own further on (a feed of 0 or
  // below that means "the default", a grid size below 1 mm that the grid's
  // own check refuses in words).
  constexpr NumberRange top_only() const { return {-std::numeric_limits<double>::infinity(), false, high, unit}; }
};

// Feeds: above 0, at most 100 m/min, beyond the rapids of any router.
inline constexpr NumberRange kFeed{0, true, 100000, Unit::mm_per_min};
// Coordinates, relative moves, offsets and plate thicknesses: within 100 m
// of the origin either way.
inline constexpr NumberRange kPosition{-100000, false, 100000, Unit::mm};
// Lengths that cannot be negative: diameters, back-offs, retracts, sizes.
inline constexpr NumberRange kLength{0, false, 100000, Unit::mm};
// How far a probing move may search: above 0.
inline constexpr NumberRange kSearch{0, true, 100000, Unit::mm};
// Spindle speeds: above 0, at most 100,000 rpm.
inline constexpr NumberRange kSpindleSpeed{0, true, 100000, Unit::rpm};
// Durations (a dwell, a job's estimate, a tool's cutting time): at most
// 10,000,000 s, almost four months.
inline constexpr NumberRange kDuration{0, false, 10000000, Unit::seconds};
// A path that a tool cuts along in a whole job: at most 1,000 km.
inline constexpr NumberRange kPathLength{0, false, 1e9, Unit::mm};

// "invalid value: feed must be above 0 and at most 100000 mm/min", in the
// language of the moment, with the range's numbers as user texts show them.
std::string out_of_range(std::string_view key, const NumberRange& range);

}  // namespace vemro::vue
