/*
 * Scales the current steps per mm by the commanded distance over the measured one.
 */
#include "profiles/steps_per_mm_correction.hpp"

#include <cmath>

namespace vemro::grbl_settings {

std::optional<double> corrected_steps_per_mm(double current, double commanded, double measured) {
  for (double v : {current, commanded, measured}) {
    if (!std::isfinite(v) || v <= 0) return std::nullopt;
  }
  double ratio = commanded / measured;
  if (ratio < 0.5 || ratio > 2.0) return std::nullopt;
  // 80 steps per mm with 100 mm commanded and 98 mm measured gives 81.633.
  return std::round(current * ratio * 1000.0) / 1000.0;
}

}  // namespace vemro::grbl_settings
