/*
 * Tests numbers against ranges whose two bounds are included, and words the refusal of a number
 * outside as the driver's invalid-value error.
 */
#include "protocol/number_ranges.hpp"

#include <cmath>

#include "i18n/number_text.hpp"
#include "i18n/text.hpp"
#include "machine/command_error.hpp"

namespace vemro::vue {

namespace {

std::string_view unit_text(Unit unit) {
  switch (unit) {
    case Unit::mm: return "mm";
    case Unit::mm_per_min: return "mm/min";
    case Unit::rpm: return i18n::text("tr/min", "rpm");
    case Unit::seconds: return "s";
  }
  return "";
}

}  // namespace

bool NumberRange::holds(double value) const {
  // NaN and both infinities are refused here, even by a range whose low is minus infinity.
  if (!std::isfinite(value) || value > high) return false;
  return value >= low;
}

std::string out_of_range(std::string_view key, const NumberRange& range) {
  const std::string high = i18n::format_trimmed(range.high, 3);
  const std::string_view unit = unit_text(range.unit);
  std::string detail;
  // With an infinite low there is no lower limit to print, so the text gives the high bound alone.
  if (std::isinf(range.low)) {
    detail = i18n::format("{} doit être au plus égal à {} {}", "{} must be at most {} {}", key, high, unit);
  } else {
    detail = i18n::format("{} doit être compris entre {} et {} {}", "{} must be from {} to {} {}", key,
                          i18n::format_trimmed(range.low, 3), high, unit);
  }
  return machine::CommandError::invalid_value(std::move(detail)).text();
}

}  // namespace vemro::vue
