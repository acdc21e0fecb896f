/*
 * Decides whether a number fits its range and words the refusal when it does not.
 * first_out_of_range() walks the caller's fields in order, asks NumberRange::holds() about each
 * value and hands the first failure to range_text(). Nothing is kept between calls, so the order
 * of the list alone decides which refusal the user reads.
 */
#include "profiles/number_ranges.hpp"

#include <cmath>

#include "i18n/number_text.hpp"
#include "i18n/text.hpp"

namespace vemro::profiles {

namespace {

std::string_view unit_text(Unit unit) {
  switch (unit) {
    case Unit::mm: return "mm";
    case Unit::mm_per_min: return "mm/min";
    case Unit::mm_per_s2: return "mm/s²";
    case Unit::rpm: return i18n::text("tr/min", "rpm");
    case Unit::seconds: return "s";
    case Unit::percent: return "%";
  }
  return "";
}

}  // namespace

bool NumberRange::holds(double value) const {
  // The finite test is needed for top_only() ranges: their low is -infinity, and -infinity >=
  // -infinity would hold.
  if (!std::isfinite(value) || value > high) return false;
  return above_low ? value > low : value >= low;
}

std::string range_text(std::string_view key, const NumberRange& range) {
  const std::string high = i18n::format_trimmed(range.high, 3);
  const std::string_view unit = unit_text(range.unit);
  // Comes before the other wordings, which would print the infinite bound.
  if (std::isinf(range.low)) {
    return i18n::format("{} doit être au plus égal à {} {}", "{} must be at most {} {}", key, high, unit);
  }
  if (range.above_low) {
    return i18n::format("{} doit être supérieur à {} et au plus égal à {} {}", "{} must be above {} and at most {} {}",
                        key, i18n::format_trimmed(range.low, 3), high, unit);
  }
  return i18n::format("{} doit être compris entre {} et {} {}", "{} must be from {} to {} {}", key,
                      i18n::format_trimmed(range.low, 3), high, unit);
}

std::optional<std::string> first_out_of_range(std::string_view record, std::initializer_list<Bounded> fields) {
  for (const Bounded& field : fields) {
    for (const double value : field.values) {
      if (field.range.holds(value)) continue;
      // A bare key, as "s_max"; otherwise "probe" and "search" give "probe.search".
      if (record.empty()) return range_text(field.key, field.range);
      return range_text(std::string(record) + "." + std::string(field.key), field.range);
    }
  }
  return std::nullopt;
}

}  // namespace vemro::profiles
