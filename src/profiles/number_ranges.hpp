#pragma once

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The numbers a machine can use, one range per kind of quantity, for every
// number a client sends: a command's arguments, a machine profile's values.
// A number outside its range (or not finite) is refused before anything
// goes to the controller or is saved. The bounds are generous enough for
// any real machine; they keep out what no machine can do, such as a feed of
// 1e300 written into a jog line, or a travel of 0 mm.
namespace vemro::profiles {

enum class Unit : std::uint8_t { mm, mm_per_min, mm_per_s2, rpm, seconds, percent };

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

// The least step of a number written into a line: G-code numbers go with
// three decimals, so a feed, a search or a speed below it would go as 0 (a
// jog at F0, which the controller refuses after the command was taken).
inline constexpr double kLeastWritten = 0.001;

// Feeds: at most 100 m/min, beyond the rapids of any router.
inline constexpr NumberRange kFeed{kLeastWritten, false, 100000, Unit::mm_per_min};
// Coordinates, relative moves, offsets and plate thicknesses: within 100 m
// of the origin either way.
inline constexpr NumberRange kPosition{-100000, false, 100000, Unit::mm};
// Lengths that cannot be negative: diameters, back-offs, retracts, sizes.
inline constexpr NumberRange kLength{0, false, 100000, Unit::mm};
// How far a probing move may search, and an axis's travel.
inline constexpr NumberRange kSearch{kLeastWritten, false, 100000, Unit::mm};
// Spindle speeds: at most 100,000 rpm.
inline constexpr NumberRange kSpindleSpeed{kLeastWritten, false, 100000, Unit::rpm};
// A spindle's top speed: 0 for a machine that sets no speed.
inline constexpr NumberRange kSpindleTop{0, false, 100000, Unit::rpm};
// Accelerations: above 0, at most 100 m/s², ten times that of gravity.
inline constexpr NumberRange kAcceleration{0, true, 100000, Unit::mm_per_s2};
// Durations (a dwell, a job's estimate, a tool's cutting time): at most
// 10,000,000 s, almost four months.
inline constexpr NumberRange kDuration{0, false, 10000000, Unit::seconds};
// A path that a tool cuts along in a whole job: at most 1,000 km.
inline constexpr NumberRange kPathLength{0, false, 1e9, Unit::mm};
// A speed scale of a job's simulation: above 0, at most a hundred times.
inline constexpr NumberRange kSpeedScale{0, true, 10000, Unit::percent};

// "feed must be from 0.001 to 100000 mm/min", in the language of the
// moment, with the range's numbers as user texts show them.
std::string range_text(std::string_view key, const NumberRange& range);

// Some numbers of a record, named by their key, and the range they must lie in.
struct Bounded {
  std::string_view key;
  std::span<const double> values;
  NumberRange range;
};

inline std::span<const double> one(const double& value) { return {&value, 1}; }

// range_text() of the first number that lies outside its range, named with
// the record it is in ("block.search"; the key alone when `record` is
// empty); none when every number holds.
std::optional<std::string> first_out_of_range(std::string_view record, std::initializer_list<Bounded> fields);

}  // namespace vemro::profiles
