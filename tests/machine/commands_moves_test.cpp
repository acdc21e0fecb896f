#include "machine/commands_moves.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "machine/machine_harness.hpp"
#include "support/float_values.hpp"

namespace vemro::driver::commands {
namespace {

using machine::Axes;
using machine::CommandError;
using machine::ControllerKind;
using machine::SingleAxisHoming;
using machine::testing::ScopedLanguage;

using vemro::testing::kNaN;

TEST(StepJog, WritesTheAxesThatMove) {
  EXPECT_EQ(step_jog_line({10, 0, 0, 1000}), "$J=G91 G21 X10 F1000");
  EXPECT_EQ(step_jog_line({-0.5, 1e-9, -2e-10, 250.25}), "$J=G91 G21 X-0.5 Y0 F250.25");
  EXPECT_EQ(step_jog_line({0, 0, -1.0006, 300}), "$J=G91 G21 Z-1.001 F300");
  const machine::JogStep invalid[] = {
      {1e-10, 1e-10, 1e-10, 100},  // below 1e-9 mm on every axis
      {1e-7, 1e-7, -1e-7, 100},    // every offset written as 0
      {0, 0, 0, 100},
      {1, 0, 0, 0},
      {1, 0, 0, -5},
      {1, 0, 0, INFINITY},
      {1, kNaN, 0, 100},
      {1, 0, INFINITY, 100},
  };
  for (const auto& step : invalid) {
    EXPECT_EQ(step_jog_line(step), std::unexpected(CommandError(CommandError::InvalidValue)))
        << step.dx << " " << step.dy << " " << step.dz << " F" << step.feed;
  }
}

TEST(ContinuousJog, GoesToHalfAMillimetreBeforeTheEndOfTravel) {
  const Axes travel{300, 200, 80};
  struct Case {
    int axis;
    bool positive;
    bool limits_known;
    std::optional<Axes> position;
    std::optional<double> distance;  // none: InvalidValue
  };
  const Case cases[] = {
      {0, true, true, Axes{-100, -50, -10}, 99.5},
      {0, false, true, Axes{-100, -50, -10}, 199.5},
      {2, false, true, Axes{-100, -50, -10}, 69.5},
      {0, true, true, Axes{-0.3, 0, 0}, std::nullopt},    // 0.2 mm beyond the end
      {0, true, true, Axes{-0.505, 0, 0}, std::nullopt},  // 0.005 mm left
      {0, true, true, Axes{-0.52, 0, 0}, 0.02},
      {0, true, true, Axes{0.001, 0, 0}, std::nullopt},
      {0, true, true, Axes{5, 0, 0}, 100},      // not a negative machine space
      {0, true, false, Axes{-100, 0, 0}, 100},  // neither homed nor soft limits
      {0, true, true, std::nullopt, 100},
      {3, true, true, Axes{-100, 0, 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto distance = continuous_jog_distance(c.axis, c.positive, travel, c.limits_known, c.position);
    if (c.distance) {
      ASSERT_TRUE(distance) << c.axis << " " << (c.position ? (*c.position)[0] : kNaN);
      EXPECT_NEAR(*distance, *c.distance, 1e-9);
    } else {
      EXPECT_EQ(distance, std::unexpected(CommandError(CommandError::InvalidValue)));
    }
  }
  EXPECT_EQ(continuous_jog_distance(0, true, std::nullopt, true, Axes{-100, 0, 0}), 100);
}

TEST(WorkZero, NamesTheSystemAndTheGivenAxes) {
  EXPECT_EQ(work_zero_line(0.0, 0.0, std::nullopt, 0), "G21 G94 G10 L20 P1 X0 Y0");
  EXPECT_EQ(work_zero_line(std::nullopt, std::nullopt, 12.5, 5), "G21 G94 G10 L20 P6 Z12.5");
  const auto invalid = std::unexpected(CommandError(CommandError::InvalidValue));
  EXPECT_EQ(work_zero_line(std::nullopt, std::nullopt, std::nullopt, 0), invalid);
  EXPECT_EQ(work_zero_line(0.0, kNaN, std::nullopt, 0), invalid);
}

TEST(Homing, OneAxisOnlyWhereTheControllerAllowsIt) {
  ScopedLanguage english("en");
  const std::string hal_refusal =
      "single-axis homing is disabled on this controller (bit 1 of $22): home all axes, or enable "
      "it in the controller settings";
  // With homing off the controller would refuse any homing line (error 5).
  const std::string homing_off = "homing not enabled ($22=0)";
  struct Case {
    std::optional<unsigned> axis;
    std::optional<double> setting_22;
    ControllerKind kind;
    std::string expected;  // a line, or the refusal text
  };
  const Case cases[] = {
      {std::nullopt, 0.0, ControllerKind::Grbl, homing_off},
      {std::nullopt, 1.0, ControllerKind::Grbl, "$H"},
      {std::nullopt, std::nullopt, ControllerKind::Grbl, "$H"},  // $22 unread: the line goes
      {std::nullopt, kNaN, ControllerKind::Grbl, "$H"},
      {std::nullopt, 0.0, ControllerKind::GrblHal, homing_off},
      {0, 1.0, ControllerKind::Grbl, "$HX"},
      {2, std::nullopt, ControllerKind::Grbl, "$HZ"},
      {1, 0.0, ControllerKind::Grbl, homing_off},
      {1, 0.0, ControllerKind::GrblHal, homing_off},
      {1, 0.0, ControllerKind::FluidNc, homing_off},
      {1, 1.0, ControllerKind::GrblHal, hal_refusal},
      {1, 5.0, ControllerKind::GrblHal, hal_refusal},
      {1, 3.0, ControllerKind::GrblHal, "$HY"},
      {1, 3.7, ControllerKind::GrblHal, "$HY"},
      {1, std::nullopt, ControllerKind::GrblHal, "$HY"},
      {1, 1.0, ControllerKind::FluidNc, "$HY"},
  };
  for (const auto& c : cases) {
    const auto line = homing_line(c.axis, c.setting_22, c.kind);
    EXPECT_EQ(line ? *line : line.error().text(), c.expected)
        << (c.axis ? int(*c.axis) : -1) << " $22=" << c.setting_22.value_or(-1);
  }
  EXPECT_EQ(homing_line(3u, 1.0, ControllerKind::Grbl), std::unexpected(CommandError(CommandError::InvalidValue)));
  EXPECT_EQ(homing_line(3u, 0.0, ControllerKind::Grbl), std::unexpected(CommandError(CommandError::InvalidValue)));
  ScopedLanguage french("fr");
  EXPECT_EQ(homing_line(std::nullopt, 0.0, ControllerKind::Grbl).error().text(),
            "retour à l'origine non activé ($22=0)");
}

TEST(Homing, TellsWhetherOneAxisCanBeHomedAlone) {
  EXPECT_EQ(single_axis_homing(0.0, ControllerKind::FluidNc), SingleAxisHoming::No);
  EXPECT_EQ(single_axis_homing(1.0, ControllerKind::FluidNc), SingleAxisHoming::Yes);
  EXPECT_EQ(single_axis_homing(std::nullopt, ControllerKind::Duet), SingleAxisHoming::Yes);
  EXPECT_EQ(single_axis_homing(3.0, ControllerKind::GrblHal), SingleAxisHoming::Yes);
  EXPECT_EQ(single_axis_homing(1.0, ControllerKind::GrblHal), SingleAxisHoming::No);
  EXPECT_EQ(single_axis_homing(std::nullopt, ControllerKind::GrblHal), SingleAxisHoming::Unknown);
  EXPECT_EQ(single_axis_homing(1.0, ControllerKind::Grbl), SingleAxisHoming::Unknown);
}

}  // namespace
}  // namespace vemro::driver::commands
