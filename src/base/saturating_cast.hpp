#pragma once

#include <cmath>
#include <concepts>
#include <limits>

namespace vemro::base {

// A double made an integer of type T the way a controller reading a number
// field does: the fraction cut towards zero, values beyond T's range held at
// its ends, and NaN taken as 0. A plain cast of such a value is undefined.
template <std::integral T>
constexpr T saturating_cast(double value) {
  if (!(value == value)) return 0;  // NaN
  constexpr double kLow = static_cast<double>(std::numeric_limits<T>::min());
  // The first double above T's range: T's maximum is rarely a double.
  constexpr double kHigh = static_cast<double>(std::numeric_limits<T>::max() / 2 + 1) * 2.0;
  if (value <= kLow) return std::numeric_limits<T>::min();
  if (value >= kHigh) return std::numeric_limits<T>::max();
  return static_cast<T>(value);
}

}  // namespace vemro::base
