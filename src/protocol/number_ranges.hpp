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
  double low = 0;  // -infinity: only the top is bounded here
  double high = 0;
  Unit unit = Unit::mm;

  // A finite number within the bounds.
  bool holds(double value) const;

  // The same range without its lower bound, for a number whose low values
  // have a meaning or a refusal of their own further on (a feed of 0 or
  // below that means "the default", a grid size below 1 mm that the grid's
  // own check refuses in words).
  constexpr NumberRange top_only() const { return {-std::numeric_limits<double>::infinity(), high, unit}; }
};

// The least step of a number written into a line: G-code numbers go with
// three decimals, so a feed, a search or a speed below it would go as 0 (a
// jog at F0, which the controller refuses after the command was taken).
inline constexpr double kLeastWritten = 0.001;

// Feeds: at most 100 m/min, beyond the rapids of any router.
inline constexpr NumberRange kFeed{kLeastWritten, 100000, Unit::mm_per_min};
// Coordinates, relative moves, offsets and plate thicknesses: within 100 m
// of the origin either way.
inline constexpr NumberRange kPosition{-100000, 100000, Unit::mm};
// Lengths that cannot be negative: diameters, back-offs, retracts, sizes.
inline constexpr NumberRange kLength{0, 100000, Unit::mm};
// How far a probing move may search.
inline constexpr NumberRange kSearch{kLeastWritten, 100000, Unit::mm};
// Spindle speeds: at most 100,000 rpm.
inline constexpr NumberRange kSpindleSpeed{kLeastWritten, 100000, Unit::rpm};
// Durations (a dwell, a job's estimate, a tool's cutting time): at most
// 10,000,000 s, almost four months.
inline constexpr NumberRange kDuration{0, 10000000, Unit::seconds};
// A path that a tool cuts along in a whole job: at most 1,000 km.
inline constexpr NumberRange kPathLength{0, 1e9, Unit::mm};

// "invalid value: feed must be from 0.001 to 100000 mm/min", in the
// language of the moment, with the range's numbers as user texts show them.
std::string out_of_range(std::string_view key, const NumberRange& range);

}  // namespace vemro::vue
