/*
 * Checks the lines written for jogs, work zeros and homing, and how far a continuous jog may go.
 * An unusable number, an unknown axis or a request that names no axis gives InvalidValue in place
 * of a line or distance. Homing also depends on what the controller has told about itself,
 * gathered in HomingFacts: homing_line turns these facts into a line or a refusal, and
 * single_axis_homing turns them into Yes, No or Unknown.
 */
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
  // The line carries G91 and G21 itself, so its offsets are relative and in millimetres whatever
  // modes are in force. An axis that does not move is left out.
  EXPECT_EQ(step_jog_line({10, 0, 0, 1000}), "$J=G91 G21 X10 F1000");
  // An offset counts from 1e-9 mm up: Y at 1e-9 is kept and written as Y0, while Z at 2e-10 is
  // dropped. X really moves, so a Y0 beside it does no harm.
  EXPECT_EQ(step_jog_line({-0.5, 1e-9, -2e-10, 250.25}), "$J=G91 G21 X-0.5 Y0 F250.25");
  // Offsets are rounded to three decimals, so -1.0006 goes out as -1.001.
  EXPECT_EQ(step_jog_line({0, 0, -1.0006, 300}), "$J=G91 G21 Z-1.001 F300");
  // A step needs at least one axis that is not written as 0, finite offsets on all three axes and
  // a finite feed above 0. A single NaN or infinity refuses the step even when X alone would be
  // fine.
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
  // GRBL 1.1h as usually built: every axis from minus its travel to 0.
  const machine::MachineSpace below_zero{{{-300, 0}, {-200, 0}, {-80, 0}}};
  // FluidNC's example configuration: X and Y from 0 up, Z from 0 down.
  const machine::MachineSpace from_zero_up{{{0, 300}, {0, 200}, {-80, 0}}};
  struct Case {
    int axis;
    bool positive;
    bool limits_known;
    std::optional<Axes> position;
    std::optional<double> distance;  // none: InvalidValue
    const machine::MachineSpace* space = nullptr;  // below_zero when none
  };
  // The distance is what is left to the end of travel, less 0.5 mm: from X100 in 0..300 it is 100
  // - 0.5 = 99.5 downwards and 300 - 100 - 0.5 = 199.5 upwards. Without known limits, or with a
  // position missing or clearly outside its space, it falls back to 100 mm. A position 0.001 mm
  // past the end still counts as inside, so there the jog is refused for want of room. A remainder
  // of 0.005 mm is refused too, while 0.02 mm is allowed.
  const Case cases[] = {
      {0, false, true, Axes{0, 0, 0}, std::nullopt, &from_zero_up},  // at the bottom of X already
      {0, false, true, Axes{100, 50, -10}, 99.5, &from_zero_up},
      {0, true, true, Axes{100, 50, -10}, 199.5, &from_zero_up},
      {1, true, true, Axes{100, 50, -10}, 149.5, &from_zero_up},
      {2, true, true, Axes{100, 50, -10}, 9.5, &from_zero_up},
      {0, false, true, Axes{-100, 0, 0}, 100, &from_zero_up},  // not where its space says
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
    const auto distance =
        continuous_jog_distance(c.axis, c.positive, *(c.space ? c.space : &below_zero), c.limits_known, c.position);
    if (c.distance) {
      ASSERT_TRUE(distance) << c.axis << " " << (c.position ? (*c.position)[0] : kNaN);
      // Compared with a tolerance because the subtraction leaves floating-point residue: 0.52 -
      // 0.5 is not exactly 0.02.
      EXPECT_NEAR(*distance, *c.distance, 1e-9);
    } else {
      EXPECT_EQ(distance, std::unexpected(CommandError(CommandError::InvalidValue)));
    }
  }
  // While the controller's machine space is not known there is no end to measure to, so the fixed
  // 100 mm applies even with the position and the limits known.
  EXPECT_EQ(continuous_jog_distance(0, true, std::nullopt, true, Axes{-100, 0, 0}), 100);
}

TEST(WorkZero, NamesTheSystemAndTheGivenAxes) {
  // The last argument counts work systems from 0 while P counts from 1: 0 gives P1 and 5 gives P6.
  // With L20 the value is what the present position will read afterwards, so Z12.5 makes the
  // tool's present height 12.5.
  EXPECT_EQ(work_zero_line(0.0, 0.0, std::nullopt, 0), "G21 G94 G10 L20 P1 X0 Y0");
  EXPECT_EQ(work_zero_line(std::nullopt, std::nullopt, 12.5, 5), "G21 G94 G10 L20 P6 Z12.5");
  const auto invalid = std::unexpected(CommandError(CommandError::InvalidValue));
  EXPECT_EQ(work_zero_line(std::nullopt, std::nullopt, std::nullopt, 0), invalid);
  // One bad value refuses the whole line: X is not zeroed on its own when Y is NaN.
  EXPECT_EQ(work_zero_line(0.0, kNaN, std::nullopt, 0), invalid);
}

// GRBL 1.1h homes one axis alone only when built so: its build options
// ("[OPT:" of "$I") then hold H. Built without, it answers "$HX" with
// error 3 yet stays in its homing state: the line is refused before it
// goes, and while GRBL has not told its options yet.
TEST(Homing, OneAxisOnlyWhereTheControllerAllowsIt) {
  ScopedLanguage english("en");
  const std::string hal_refusal =
      "single-axis homing is disabled on this controller (bit 1 of $22): home all axes, or enable "
      "it in the controller settings";
  const std::string grbl_refusal = "this controller does not home a single axis: home all axes ($H)";
  const std::string unread = "settings not read yet: wait for the machine to answer";
  // With homing off the controller would refuse any homing line (error 5).
  const std::string homing_off = "homing not enabled ($22=0)";
  const std::optional<std::string> unknown;
  struct Case {
    std::optional<unsigned> axis;
    // In order: $22 as read, the kind, the build options, and whether the build information has
    // been read. The last one separates a controller that answered without options, which is
    // refused, from one whose answer is still awaited, which is told to wait.
    HomingFacts facts;
    std::string expected;  // a line, or the refusal text
  };
  // $22 at 0 refuses homing for any axis and any of these kinds, before single-axis support is
  // looked at; an unread or NaN $22 refuses nothing. The option letter H counts for GRBL alone.
  // For grblHAL bit 1 of $22 decides: 1 (binary 01) and 5 (101) lack it and are refused, 3 (11)
  // has it. The fraction is cut, not rounded: 3.7 counts as 3, whereas 4 (100) would lack the bit.
  const Case cases[] = {
      {std::nullopt, {0.0, ControllerKind::Grbl, "VNMH", true}, homing_off},
      {std::nullopt, {1.0, ControllerKind::Grbl, "V", true}, "$H"},
      {std::nullopt, {std::nullopt, ControllerKind::Grbl, unknown, false}, "$H"},  // $22 unread: the line goes
      {std::nullopt, {kNaN, ControllerKind::Grbl, unknown, false}, "$H"},
      {std::nullopt, {0.0, ControllerKind::GrblHal, unknown, true}, homing_off},
      {0, {1.0, ControllerKind::Grbl, "VNMH", true}, "$HX"},
      {2, {std::nullopt, ControllerKind::Grbl, "H", true}, "$HZ"},
      {0, {1.0, ControllerKind::Grbl, "V", true}, grbl_refusal},
      {0, {1.0, ControllerKind::Grbl, unknown, true}, grbl_refusal},  // "$I" told no options
      {0, {1.0, ControllerKind::Grbl, unknown, false}, unread},
      {1, {0.0, ControllerKind::Grbl, "VNMH", true}, homing_off},
      {1, {0.0, ControllerKind::GrblHal, unknown, true}, homing_off},
      {1, {0.0, ControllerKind::FluidNc, unknown, true}, homing_off},
      {1, {1.0, ControllerKind::GrblHal, "VNMH", true}, hal_refusal},
      {1, {5.0, ControllerKind::GrblHal, unknown, true}, hal_refusal},
      {1, {3.0, ControllerKind::GrblHal, "V", true}, "$HY"},
      {1, {3.7, ControllerKind::GrblHal, unknown, true}, "$HY"},
      {1, {std::nullopt, ControllerKind::GrblHal, unknown, false}, "$HY"},
      {1, {1.0, ControllerKind::FluidNc, unknown, false}, "$HY"},
  };
  for (const auto& c : cases) {
    const auto line = homing_line(c.axis, c.facts);
    // A line and a refusal are compared as plain text, so a row fails as well when a line comes
    // where a refusal is due, or the reverse.
    EXPECT_EQ(line ? *line : line.error().text(), c.expected)
        << (c.axis ? int(*c.axis) : -1) << " $22=" << c.facts.setting_22.value_or(-1) << " "
        << controller_kind_name(c.facts.kind) << " OPT " << c.facts.build_options.value_or("?");
  }
  const HomingFacts homing_on{1.0, ControllerKind::Grbl, "VNMH", true};
  EXPECT_EQ(homing_line(3u, homing_on), std::unexpected(CommandError(CommandError::InvalidValue)));
  // The axis is checked before $22: with homing off, axis 3 still gives InvalidValue and not the
  // text about homing.
  EXPECT_EQ(homing_line(3u, {0.0, ControllerKind::Grbl, "VNMH", true}),
            std::unexpected(CommandError(CommandError::InvalidValue)));
  ScopedLanguage french("fr");
  EXPECT_EQ(homing_line(std::nullopt, {0.0, ControllerKind::Grbl, unknown, false}).error().text(),
            "retour à l'origine non activé ($22=0)");
  EXPECT_EQ(homing_line(0, {1.0, ControllerKind::Grbl, "V", true}).error().text(),
            "ce contrôleur ne fait pas la prise d'origine d'un seul axe : faites la prise d'origine complète ($H)");
}

// Unknown does not mean that homing_line refuses. For grblHAL with $22 unread the answer here is
// Unknown, yet the line goes; for GRBL with its options unread the answer is Unknown and the line
// is held back. A change to one function must be weighed against the other.
TEST(Homing, TellsWhetherOneAxisCanBeHomedAlone) {
  const std::optional<std::string> unknown;
  struct Case {
    HomingFacts facts;
    SingleAxisHoming expected;
  };
  // $22 at 0 gives No even where the kind or the options would allow one axis. FluidNC and Duet
  // need nothing more to give Yes, GRBL needs the letter H, and grblHAL needs bit 1 of $22.
  const Case cases[] = {
      {{0.0, ControllerKind::FluidNc, unknown, true}, SingleAxisHoming::No},
      {{1.0, ControllerKind::FluidNc, unknown, false}, SingleAxisHoming::Yes},
      {{std::nullopt, ControllerKind::Duet, unknown, false}, SingleAxisHoming::Yes},
      {{3.0, ControllerKind::GrblHal, unknown, true}, SingleAxisHoming::Yes},
      {{1.0, ControllerKind::GrblHal, "VNMH", true}, SingleAxisHoming::No},
      {{std::nullopt, ControllerKind::GrblHal, unknown, true}, SingleAxisHoming::Unknown},
      {{1.0, ControllerKind::Grbl, unknown, false}, SingleAxisHoming::Unknown},
      {{1.0, ControllerKind::Grbl, unknown, true}, SingleAxisHoming::No},
      {{1.0, ControllerKind::Grbl, "V", true}, SingleAxisHoming::No},
      {{std::nullopt, ControllerKind::Grbl, "VNMH", true}, SingleAxisHoming::Yes},
      {{0.0, ControllerKind::Grbl, "VNMH", true}, SingleAxisHoming::No},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(single_axis_homing(c.facts), c.expected)
        << controller_kind_name(c.facts.kind) << " $22=" << c.facts.setting_22.value_or(-1) << " OPT "
        << c.facts.build_options.value_or("?") << (c.facts.build_info_read ? " read" : " unread");
  }
}

}  // namespace
}  // namespace vemro::driver::commands
