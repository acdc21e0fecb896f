#pragma once

#include <optional>

namespace vemro::grbl_settings {

// The steps per mm that make the axis travel the commanded distance, given
// the distance it was measured to travel with `current` steps per mm; rounded
// to three decimals. Nothing when a value is not a positive finite number or
// when the measurement is off by more than a factor of two (a misreading
// rather than a calibration error).
std::optional<double> corrected_steps_per_mm(double current, double commanded, double measured);

}  // namespace vemro::grbl_settings
