/*
 * Checks the planning of a move to given coordinates: plan_move turns a target, two feeds and what
 * is known of the machine into jog lines and a destination, or into a refusal text. The tests
 * start from one homed, idle context and change what a case needs, so a refusal can be traced to
 * that change. Accepted plans are compared line by line: a rise of Z when the tool crosses low,
 * the move across, then Z. Refusals are compared word for word, which also fixes which cause is
 * told first when several hold at once. jog_line is checked by itself for how it writes numbers.
 */
#include "machine/go_to.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "machine/machine_harness.hpp"
#include "support/float_values.hpp"

namespace vemro::go_to {
namespace {

using machine::GrblState;
using machine::PositionContext;
using machine::testing::ScopedLanguage;

using vemro::testing::kNaN;

// A homed, idle machine of 300 x 200 x 80 mm with the tool at
// (-10, -10, -40) and the work zero at (-150, -100, -60).
PositionContext homed_machine() {
  PositionContext context;
  context.machine_position = machine::Axes{-10, -10, -40};
  context.work_offset = machine::Axes{-150, -100, -60};
  context.travel = machine::Axes{300, 200, 80};
  context.space = machine::MachineSpace{{{-300, 0}, {-200, 0}, {-80, 0}}};
  // Moves across are made at the top of Z less this pull-off: 0 - 1 = -1. The same height is the
  // upper bound for a requested Z, so changing it here changes the expected lines of most tests
  // below.
  context.homing_pull_off = 1.0;
  context.state.kind = GrblState::Idle;
  context.homed = true;
  context.homing_enabled = true;
  return context;
}

TEST(GoTo, WorkedExampleRisesCrossesAndGoesDown) {
  // The target is in work coordinates (false), so the offset is added: X 0 + -150 and Y 0 + -100.
  // The tool stands at -40, under -1, and so rises first at the Z feed of 500; the move across
  // takes 1500. With no Z asked, the destination stays at the height of the rise.
  const auto plan = plan_move({0.0, 0.0, std::nullopt}, false, 1500, 500, homed_machine());
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->lines, (std::vector<std::string>{"$J=G53 G21 Z-1 F500", "$J=G53 G21 X-150 Y-100 F1500"}));
  EXPECT_EQ(plan->destination, (machine::Axes{-150, -100, -1}));

  // Z 5 in work coordinates is 5 + -60 = -55 in the machine, reached by a third line once the tool
  // is over the target.
  const auto with_z = plan_move({0.0, 0.0, 5.0}, false, 1500, 500, homed_machine());
  ASSERT_TRUE(with_z) << with_z.error();
  EXPECT_EQ(with_z->lines,
            (std::vector<std::string>{"$J=G53 G21 Z-1 F500", "$J=G53 G21 X-150 Y-100 F1500", "$J=G53 G21 Z-55 F500"}));
  EXPECT_EQ(with_z->destination, (machine::Axes{-150, -100, -55}));
}

TEST(GoTo, PlansOnlyTheMovesThatAreNeeded) {
  struct Case {
    const char* name;
    GoToTarget target;
    bool machine_coordinates;
    // Replaces the tool's machine Z of the shared context, as this height decides whether a rise
    // comes first.
    double current_z;
    std::vector<std::string> lines;
    // Compared exactly and not rounded: a target of -300 - 5e-7 is written as X-300 in the line
    // but stays -300 - 5e-7 here.
    machine::Axes destination;
  };
  // The height to cross at is -1. A tool at -1 - 5e-7 counts as being there, and one at -0.8 is
  // already higher, so neither gets a Z line. A target Z of -1 is reached by the rise itself,
  // which leaves nothing for a last line to do.
  const Case cases[] = {
      {"only Z never rises first",
       {std::nullopt, std::nullopt, -30.0},
       true,
       -40,
       {"$J=G53 G21 Z-30 F500"},
       {-10, -10, -30}},
      {"an unchanged Y still goes with a changed X",
       {-20.0, -10.0, std::nullopt},
       true,
       -1,
       {"$J=G53 G21 X-20 Y-10 F1500"},
       {-20, -10, -1}},
      {"a tool at the Z top within the tolerance is not raised",
       {-20.0, std::nullopt, std::nullopt},
       true,
       -1 - 5e-7,
       {"$J=G53 G21 X-20 F1500"},
       {-20, -10, -1 - 5e-7}},
      {"a tool above the Z top is not raised",
       {-20.0, std::nullopt, std::nullopt},
       true,
       -0.8,
       {"$J=G53 G21 X-20 F1500"},
       {-20, -10, -0.8}},
      {"a Z at the Z top after the rise gives no third line",
       {-20.0, std::nullopt, -1.0},
       true,
       -40,
       {"$J=G53 G21 Z-1 F500", "$J=G53 G21 X-20 F1500"},
       {-20, -10, -1}},
      {"a travel end within the tolerance is allowed",
       {-300 - 5e-7, std::nullopt, std::nullopt},
       true,
       -1,
       {"$J=G53 G21 X-300 F1500"},
       {-300 - 5e-7, -10, -1}},
  };
  for (const auto& c : cases) {
    PositionContext context = homed_machine();
    (*context.machine_position)[2] = c.current_z;
    const auto plan = plan_move(c.target, c.machine_coordinates, 1500, 500, context);
    // A refused plan has no lines to compare, so the test ends here and shows the reason instead.
    ASSERT_TRUE(plan) << c.name << ": " << plan.error();
    EXPECT_EQ(plan->lines, c.lines) << c.name;
    EXPECT_EQ(plan->destination, c.destination) << c.name;
  }
}

TEST(GoTo, RefusesWhatItCannotDoSafely) {
  // The refusals are compared as whole English sentences, so the language has to be set before any
  // plan is made.
  ScopedLanguage english("en");
  PositionContext no_pull_off = homed_machine();
  // A pull-off of 0.5 lowers the upper bound of Z to 0 - 0.5 = -0.5, so a target of machine Z 0 is
  // refused although it lies within the space itself.
  no_pull_off.homing_pull_off = 0.5;
  PositionContext held = homed_machine();
  held.state = {GrblState::Hold, 0};
  PositionContext jogging = homed_machine();
  jogging.state.kind = GrblState::Jog;
  PositionContext alarm = homed_machine();
  alarm.state.kind = GrblState::Alarm;
  PositionContext not_homed = homed_machine();
  not_homed.homed = false;
  // Copied after homed was cleared, so both facts hold: not homed, and homing off. The refusal
  // then names $22=0 instead of asking for a homing that the controller has disabled.
  PositionContext homing_unknown = not_homed;
  homing_unknown.homing_enabled = false;
  PositionContext no_position = homed_machine();
  no_position.machine_position.reset();
  PositionContext no_travel = homed_machine();
  no_travel.travel.reset();
  PositionContext no_offset = homed_machine();
  no_offset.work_offset.reset();
  PositionContext no_space = homed_machine();
  no_space.space.reset();
  // The space is missing while the travel lengths are known: lengths alone do not tell where an
  // axis begins, and for this kind the refusal points to the homing configuration.
  no_space.kind = machine::ControllerKind::FluidNc;
  // A board that never reports its travel: neither homing nor a settings
  // read would help there.
  PositionContext marlin = no_travel;
  marlin.kind = machine::ControllerKind::Marlin;
  // Several causes hold at once: not homed, homing off and no travel. The expected text names the
  // travel, so for a board that does not report it this cause comes before the homing ones.
  PositionContext duet_not_homed = not_homed;
  duet_not_homed.travel.reset();
  duet_not_homed.homing_enabled = false;
  duet_not_homed.kind = machine::ControllerKind::Duet;

  struct Case {
    GoToTarget target;
    bool machine_coordinates;
    double feed;
    double z_feed;
    PositionContext context;
    const char* english;
  };
  const GoToTarget none;
  const GoToTarget x{-20.0, std::nullopt, std::nullopt};
  // Rows also fix the order of the checks: an empty target is told before its bad feeds (0 and
  // NaN), and a bad Z feed is refused even when just X is asked. The tolerance lies between two
  // rows' distances: -10.0000005 is 5e-7 from the tool and counts as already there, while
  // -300.00001 is 1e-5 past the end and is refused. Y 120 in work coordinates becomes 120 + -100 =
  // 20, past the upper bound of 0.
  const Case cases[] = {
      {{kNaN, std::nullopt, std::nullopt}, true, 1500, 500, homed_machine(), "invalid value"},
      {none, true, 0, kNaN, homed_machine(), "no coordinate entered"},
      {{std::nullopt, INFINITY, std::nullopt}, true, 1500, 500, homed_machine(), "invalid value"},
      {x, true, 0, 500, homed_machine(), "invalid value"},
      {x, true, 1500, -1, homed_machine(), "invalid value"},
      {x, true, 1500, INFINITY, homed_machine(), "invalid value"},
      {x, true, 1500, 500, alarm, "the machine is in alarm: unlock it or home it"},
      {x, true, 1500, 500, held, "command refused: the machine is not idle (Hold:0)"},
      {x, true, 1500, 500, jogging, "machine busy: wait until it is idle"},
      {x, true, 1500, 500, not_homed, "home the machine first: without it, the machine travel cannot be checked"},
      {x, true, 1500, 500, homing_unknown,
       "move unavailable without homing ($22=0): the machine travel cannot be checked"},
      {x, true, 1500, 500, no_position, "tool position unknown: wait for the machine to respond"},
      {x, true, 1500, 500, no_travel, "machine travel unknown ($130 to $132): read the controller settings again"},
      {x, true, 1500, 500, marlin,
       "machine travel unknown: Marlin does not report it, so the move cannot be checked: jog the machine instead"},
      {x, false, 1500, 500, duet_not_homed,
       "machine travel unknown: Duet does not report it, so the move cannot be checked: jog the machine instead"},
      {x, true, 1500, 500, no_space,
       "FluidNC has not told yet where homing puts each axis (its homing configuration, mpos_mm and "
       "positive_direction): the travel cannot be checked"},
      {x, false, 1500, 500, no_offset, "work coordinates unknown: wait for the machine to respond"},
      {{std::nullopt, std::nullopt, 0.0},
       true,
       1500,
       500,
       no_pull_off,
       "Z outside the machine travel: 0 mm in machine coordinates, allowed from -80 to -0.5"},
      // The value past the bound with the decimals that show it past.
      {{-300.00001, std::nullopt, std::nullopt},
       true,
       1500,
       500,
       homed_machine(),
       "X outside the machine travel: -300.00001 mm in machine coordinates, allowed from -300 to 0"},
      {{0.0001, std::nullopt, std::nullopt},
       true,
       1500,
       500,
       homed_machine(),
       "X outside the machine travel: 0.0001 mm in machine coordinates, allowed from -300 to 0"},
      // As given, never rounded to another value.
      {{0.0005, std::nullopt, std::nullopt},
       true,
       1500,
       500,
       homed_machine(),
       "X outside the machine travel: 0.0005 mm in machine coordinates, allowed from -300 to 0"},
      {{0.00049, std::nullopt, std::nullopt},
       true,
       1500,
       500,
       homed_machine(),
       "X outside the machine travel: 0.00049 mm in machine coordinates, allowed from -300 to 0"},
      {{-300.00051, std::nullopt, std::nullopt},
       true,
       1500,
       500,
       homed_machine(),
       "X outside the machine travel: -300.00051 mm in machine coordinates, allowed from -300 to 0"},
      {{std::nullopt, 120.0, std::nullopt},
       false,
       1500,
       500,
       homed_machine(),
       "Y outside the machine travel: 20 mm in machine coordinates, allowed from -200 to 0"},
      {{-10.0000005, std::nullopt, std::nullopt},
       true,
       1500,
       500,
       homed_machine(),
       "the tool is already at this position"},
  };
  for (const auto& c : cases) {
    const auto plan = plan_move(c.target, c.machine_coordinates, c.feed, c.z_feed, c.context);
    ASSERT_FALSE(plan) << c.english;
    // Equality, not a search for a part of the text, so the numbers in the range messages are
    // checked to their last decimal.
    EXPECT_EQ(plan.error(), c.english);
  }
}

// FluidNC homing X and Y towards negative with mpos_mm 0: X runs over
// [0, 300], Y over [0, 200], Z over [-80, 0]. Homed at machine 0,0,0, a
// move to machine X 100 is made; one to X -100, past the X switch, is
// refused; so is one above the top of Z.
TEST(GoTo, FollowsWhereTheControllerPutsEachAxis) {
  ScopedLanguage english("en");
  PositionContext context = homed_machine();
  context.kind = machine::ControllerKind::FluidNc;
  // The travel lengths stay 300, 200 and 80 and just the bounds of X and Y move, so a check that
  // took every axis to run from minus its length to 0 would fail here.
  context.space = machine::MachineSpace{{{0, 300}, {0, 200}, {-80, 0}}};
  context.machine_position = machine::Axes{0, 0, 0};
  const auto made = plan_move({100.0, std::nullopt, std::nullopt}, true, 3000, 500, context);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->lines, (std::vector<std::string>{"$J=G53 G21 X100 F3000"}));  // Z above its top already
  // Y -50 is outside its range as well; the refusal names X, the first axis found outside.
  EXPECT_EQ(plan_move({-100.0, -50.0, std::nullopt}, true, 3000, 500, context).error(),
            "X outside the machine travel: -100 mm in machine coordinates, allowed from 0 to 300");
  EXPECT_EQ(plan_move({std::nullopt, 250.0, std::nullopt}, true, 3000, 500, context).error(),
            "Y outside the machine travel: 250 mm in machine coordinates, allowed from 0 to 200");
  // A Z top elsewhere than 0 (mpos_mm 10 on Z): the moves across rise to
  // under it.
  context.space = machine::MachineSpace{{{0, 300}, {0, 200}, {-70, 10}}};
  // The height to cross at follows the top of the space: 10 - 1 = 9. The tool at 0, which was high
  // enough under the former top, now has to rise first.
  const auto high = plan_move({100.0, std::nullopt, std::nullopt}, true, 3000, 500, context);
  ASSERT_TRUE(high) << high.error();
  EXPECT_EQ(high->lines, (std::vector<std::string>{"$J=G53 G21 Z9 F500", "$J=G53 G21 X100 F3000"}));
}

TEST(GoTo, UnknownWorkOffsetDoesNotMatterInMachineCoordinates) {
  PositionContext context = homed_machine();
  // A machine target needs no conversion, so the missing offset is no reason to refuse; the same
  // gap does refuse a work target in the table above.
  context.work_offset.reset();
  EXPECT_TRUE(plan_move({-20.0, std::nullopt, std::nullopt}, true, 1500, 500, context));
}

TEST(GoTo, RefusalsInFrench) {
  ScopedLanguage french("fr");
  PositionContext context = homed_machine();
  // With no pull-off known, 0.5 is taken in its place: the upper bound in the text is 0 - 0.5 =
  // -0.5. Z 0.5 is past it.
  context.homing_pull_off.reset();
  EXPECT_EQ(plan_move({std::nullopt, std::nullopt, 0.5}, true, 1500, 500, context).error(),
            "Z hors de la course de la machine : 0.5 mm en coordonnées machine, permis de -80 à -0.5");
  EXPECT_EQ(plan_move({}, true, 1500, 500, context).error(), "aucune coordonnée saisie");
  EXPECT_EQ(plan_move({-10.0, std::nullopt, std::nullopt}, true, 1500, 500, context).error(),
            "l'outil est déjà à cette position");
  // The space is still set, yet the unknown travel is enough to refuse, and the kind chooses the
  // wording for a board that does not report it.
  context.travel.reset();
  context.kind = machine::ControllerKind::Smoothieware;
  EXPECT_EQ(plan_move({-20.0, std::nullopt, std::nullopt}, true, 1500, 500, context).error(),
            "course de la machine inconnue : Smoothieware ne la donne pas, le déplacement ne peut pas être contrôlé : "
            "déplacez la machine par pas");
}

TEST(GoTo, JogLineWritesNumbersAsGCode) {
  const std::pair<int, double> moves[] = {{0, -150.00049}, {1, -0.0001}, {2, 2.5}};
  // Axis numbers 0, 1 and 2 become X, Y and Z. Values are rounded to three decimals and lose their
  // trailing zeros: -150.00049 gives -150 and 1234.5678 gives 1234.568. -0.0001 rounds to zero and
  // is written 0, without a minus sign.
  EXPECT_EQ(jog_line(moves, 1234.5678), "$J=G53 G21 X-150 Y0 Z2.5 F1234.568");
}

}  // namespace
}  // namespace vemro::go_to
