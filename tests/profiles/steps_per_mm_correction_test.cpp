/*
 * Checks the steps-per-mm correction, which is current times commanded over measured, rounded to
 * three decimals and refused for unusable input or a ratio outside 0.5 to 2.
 */
#include "profiles/steps_per_mm_correction.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace vemro::grbl_settings {
namespace {

TEST(StepsPerMmCorrection, ScalesByCommandedOverMeasured) {
  struct Case {
    double current, commanded, measured;
    std::optional<double> expected;
  };
  // 800 * 100 / 99 is 808.0808, which rounds to 808.081. Two negative lengths are refused although
  // their ratio is 1.
  const Case kCases[] = {
      {800, 100, 99, 808.081},         {800, 100, 201, std::nullopt},  // ratio below 0.5
      {800, 100, 200, 400.0},                                          // 0.5 itself is accepted
      {800, 100, 50, 1600.0},                                          // and so is 2
      {800, 100, 49.9, std::nullopt},  {800, 100, 0, std::nullopt},   {0, 100, 100, std::nullopt},
      {800, -100, -100, std::nullopt}, {800, NAN, 100, std::nullopt}, {INFINITY, 100, 100, std::nullopt},
      {0.0005, 100, 100, 0.001},  // halves round away from zero
  };
  for (const auto& c : kCases) {
    // EXPECT_EQ compares the doubles exactly, so the rounded result must be the very double that
    // the literal gives.
    EXPECT_EQ(corrected_steps_per_mm(c.current, c.commanded, c.measured), c.expected)
        << c.current << " " << c.commanded << " " << c.measured;
  }
}

}  // namespace
}  // namespace vemro::grbl_settings
