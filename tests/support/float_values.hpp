#pragma once

#include <limits>

namespace vemro::testing {

// The values that are not finite, which readers and checks must refuse.
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace vemro::testing
