/*
 * Checks the path from a touch block's settings to a work zero. validate lists what is wrong with
 * a ProbeBlock, cycle_gcode turns a block, axes, a tool diameter and a start position into a
 * ProbePlan, and results combines that plan with the contacts received to give the zeros and the
 * closing lines. return_gcode adapts a plan so that it first travels back to its start, and
 * alarm_advice explains a probing alarm. Messages are compared word for word, so the LanguageScope
 * must exist before the call that produces the text.
 */
#include "probe/touch_block.hpp"

#include <gtest/gtest.h>

#include "support/language_scope.hpp"

namespace vemro::probe {
namespace {

using Lines = std::vector<std::string>;
using vemro::testing::LanguageScope;

constexpr auto X = Axis::x;
constexpr auto Y = Axis::y;
constexpr auto Z = Axis::z;

// The Z plate of a new profile.
ProbeBlock z_plate() {
  // Fields not set here keep the ProbeBlock defaults. Later tests count on them, for example
  // fast_feed 150 and backoff 1.5 in the expected G-code.
  ProbeBlock block;
  block.offset = {0, 0, 20};
  // There is no side search here and no xy_depth below, so cycle_gcode refuses {Z, X} on this
  // block.
  block.search = {0, 0, 25};
  block.xy_depth = 0;
  return block;
}

// A corner block: offset (5, 5, 15), search (15, 15, 25), xy_depth 5.
ProbeBlock corner() { return ProbeBlock{}; }

// The fourth decimal of Y must vanish in the output: the corner cycle ends with Y-100, while X
// keeps its two decimals as X-150.25.
const Xyz kStart = {-150.25, -100.0004, -12};

TEST(ProbeBlockValidate, ChecksInOrder) {
  LanguageScope english("en");
  const std::string speeds = "Probing speeds must be positive.";
  const std::string slower = "The precise speed must be slower than the fast speed.";
  const std::string fast = "High fast probing speed: the machine may not stop in time (start below 200 mm/min).";
  const std::string backoff = "The precise probing distance must exceed the backoff, which must be positive.";
  const std::string search = "The Z search distance must be positive.";
  struct Case {
    const char* what;
    void (*change)(ProbeBlock&);
    Lines problems;
  };
  // The first case changes nothing, which proves that the plate itself passes and that each
  // problem below comes from the change. Feeds of 500 and 600 stand on either side of the speed
  // limit. The backoff must be above 0 and strictly below precise_distance, so both ends of that
  // range are tried.
  const Case kCases[] = {
      {"the Z plate", [](ProbeBlock&) {}, {}},
      {"precise feed equal to the fast one", [](ProbeBlock& b) { b.precise_feed = b.fast_feed; }, {}},
      {"fast feed 500", [](ProbeBlock& b) { b.fast_feed = 500; }, {}},
      {"fast feed 600", [](ProbeBlock& b) { b.fast_feed = 600; }, {fast}},
      {"approach 0", [](ProbeBlock& b) { b.approach_feed = 0; }, {speeds}},
      {"backoff equal to the precise distance", [](ProbeBlock& b) { b.backoff = b.precise_distance; }, {backoff}},
      {"backoff 0", [](ProbeBlock& b) { b.backoff = 0; }, {backoff}},
      {"everything wrong",
       [](ProbeBlock& b) {
         // Breaks every rule at once to pin the order of the messages and to show that validate
         // goes on after the first problem. Here precise feed 700 exceeds fast feed 600, and
         // backoff 4 exceeds the precise distance of 3.5.
         b.fast_feed = 600;
         b.precise_feed = 700;
         b.approach_feed = -1;
         b.backoff = 4;
         b.search[2] = 0;
       },
       {speeds, slower, fast, backoff, search}},
  };
  for (const Case& c : kCases) {
    ProbeBlock block = z_plate();
    c.change(block);
    EXPECT_EQ(validate(block), c.problems) << c.what;
  }

  LanguageScope french("fr");
  ProbeBlock block = z_plate();
  block.fast_feed = 600;
  EXPECT_EQ(validate(block), Lines{"Vitesse de palpage rapide élevée : la machine pourrait ne pas s'arrêter à "
                                   "temps (commencez sous 200 mm/min)."});
}

TEST(ProbeBlockCycle, Refusals) {
  LanguageScope english("en");
  ProbeBlock too_fast = corner();
  too_fast.fast_feed = 600;
  struct Case {
    const char* what;
    ProbeBlock block;
    std::vector<Axis> axes;
    double tool;
    unsigned system;
    std::string refusal;
  };
  // Systems count from 1 for G54 to 6 for G59, so 7 is the first one refused. The row without axes
  // and with system 7 breaks two rules and expects the system message, which fixes the order of
  // those two checks. The first row shows that a problem found by validate becomes the refusal.
  const Case kCases[] = {
      {"fast feed 600",
       too_fast,
       {Z},
       6,
       1,
       "High fast probing speed: the machine may not stop in time (start below 200 mm/min)."},
      {"Y alone",
       corner(),
       {Y},
       6,
       1,
       "Probe Z together with X or Y: the side probing depth is measured from the top of the "
       "block."},
      {"Z plate on X", z_plate(), {Z, X}, 6, 1, "This block can only probe the Z axis."},
      {"no tool diameter", corner(), {X, Z}, 0, 1, "Enter the tool diameter to probe X and Y."},
      {"G59.1", corner(), {Z}, 6, 7, "Unknown coordinate system (G54 to G59)."},
      {"no axis, G59.1", corner(), {}, 6, 7, "Unknown coordinate system (G54 to G59)."},
      {"no axis", corner(), {}, 6, 1, "Choose at least one axis to probe."},
  };
  for (const Case& c : kCases) {
    const auto plan = cycle_gcode(c.block, c.axes, c.tool, kStart, {0, 0}, c.system);
    ASSERT_FALSE(plan) << c.what;
    EXPECT_EQ(plan.error(), c.refusal) << c.what;
  }

  // One search distance on the side is enough, whichever side is probed.
  ProbeBlock x_only = corner();
  x_only.search[1] = 0;
  EXPECT_TRUE(cycle_gcode(x_only, std::vector{Z, Y}, 6, kStart, {0, 0}, 1));

  LanguageScope french("fr");
  const auto plan = cycle_gcode(corner(), std::vector{X, Z}, 0, kStart, {0, 0}, 1);
  EXPECT_EQ(plan.error(), "Indiquez le diamètre de l'outil pour palper X et Y.");
}

TEST(ProbeBlockCycle, ZPlateStep) {
  // A tool diameter of 0 is accepted because the diameter matters only when X or Y is probed.
  const auto plan = cycle_gcode(z_plate(), std::vector{Z}, 0, kStart, {0, 0}, 2);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->steps.size(), 1u);
  EXPECT_EQ(plan->steps[0].axis, Z);
  // A fast contact within 25, a retreat of 1.5, then a slow second contact. The slow move may
  // travel 3.5, so it reaches 2 beyond the first contact; with a precise distance no longer than
  // the backoff it would stop short. The moves are relative (G91), and the last line goes back to
  // absolute mode.
  EXPECT_EQ(plan->steps[0].lines, (Lines{"G21 G91 G94 G38.2 Z-25 F150", "G21 G91 G94 G0 Z1.5",
                                         "G21 G91 G94 G38.2 Z-3.5 F25", "G21 G91 G94 G0 Z1.5", "G90"}));
  EXPECT_EQ(plan->work_system, 2u);
  EXPECT_FALSE(plan->measure_only);
  EXPECT_EQ(plan->start, kStart);
}

TEST(ProbeBlockCycle, CornerStepsComeInOrderZXY) {
  // The order asked for and repeated axes must not matter, so whole plans are compared. Z comes
  // first because the side depth is measured from the top it finds.
  const auto xz = cycle_gcode(corner(), std::vector{X, Z}, 6, kStart, {0, 0}, 1);
  const auto zxx = cycle_gcode(corner(), std::vector{Z, X, X}, 6, kStart, {0, 0}, 1);
  const auto zx = cycle_gcode(corner(), std::vector{Z, X}, 6, kStart, {0, 0}, 1);
  ASSERT_TRUE(xz);
  EXPECT_EQ(xz, zxx);
  EXPECT_EQ(xz, zx);
  ASSERT_EQ(xz->steps.size(), 2u);
  EXPECT_EQ(xz->steps[0].axis, Z);
  EXPECT_EQ(xz->steps[1].axis, X);
  // The Z step leaves the tool 1.5 above the block. Once 15 clear in X it goes down 6.5, the
  // backoff 1.5 plus xy_depth 5, and so touches the side 5 below the top. It climbs the same 6.5
  // before the rapid move to the start, which would otherwise cross the block.
  EXPECT_EQ(xz->steps[1].lines,
            (Lines{"G21 G91 G94 G1 X-15 F500", "G21 G91 G94 G1 Z-6.5 F500", "G21 G91 G94 G38.2 X15 F150",
                   "G21 G91 G94 G0 X-1.5", "G21 G91 G94 G38.2 X3.5 F25", "G21 G91 G94 G0 X-1.5", "G21 G91 G94 G0 Z6.5",
                   "G90", "G21 G94 G53 G0 X-150.25 Y-100"}));

  const auto yxz = cycle_gcode(corner(), std::vector{Y, X, Z}, 6, kStart, {0, 0}, 1);
  ASSERT_TRUE(yxz);
  ASSERT_EQ(yxz->steps.size(), 3u);
  EXPECT_EQ(yxz->steps[2].axis, Y);
  EXPECT_EQ(yxz->steps[2].lines[0], "G21 G91 G94 G1 Y-15 F500");
  EXPECT_EQ(yxz->steps[2].lines[2], "G21 G91 G94 G38.2 Y15 F150");
}

TEST(ProbeBlockResults, WorkZeroFromThePreciseContacts) {
  ProbeBlock block = corner();
  block.offset = {5, 0, 20};
  const Xyz start = {-100, -50, -10};
  auto plan = cycle_gcode(block, std::vector{Z, X}, 6, start, {1, 0}, 1);
  ASSERT_TRUE(plan);
  // The fast contacts are only approaches: the precise ones count.
  const std::vector<ProbeContact> contacts = {
      {-100, -50, -79.9}, {-100, -50, -80.4}, {-121, -50, -85}, {-120.5, -50, -85}};

  auto outcome = results(*plan, contacts);
  ASSERT_TRUE(outcome);
  // The precise contact -120.5 plus the tool radius 3 puts the side of the block at -117.5; adding
  // the offset 5 and the 1 from the {1, 0} pair gives -111.5. The fast contact -121 would have
  // given -112.
  EXPECT_EQ(outcome->values[0], -111.5);
  // Y was not probed, so it has no value and the G10 line leaves it out, which keeps the
  // controller's Y zero as it was.
  EXPECT_FALSE(outcome->values[1]);
  // Z needs no radius: the precise contact -80.4 minus the offset 20.
  EXPECT_DOUBLE_EQ(*outcome->values[2], -100.4);
  EXPECT_EQ(outcome->closing_lines, (Lines{"G21 G94 G10 L2 P1 X-111.5 Z-100.4", "G21 G94 G53 G0 Z-10"}));

  // results reads these fields from the plan when it is called. With measure_only the G10 line
  // disappears and only the move to the start height is left.
  plan->work_system = 6;
  EXPECT_EQ(results(*plan, contacts)->closing_lines.front(), "G21 G94 G10 L2 P6 X-111.5 Z-100.4");
  plan->measure_only = true;
  EXPECT_EQ(results(*plan, contacts)->closing_lines, Lines{"G21 G94 G53 G0 Z-10"});
}

TEST(ProbeBlockResults, IncompleteContacts) {
  // Two axes with two contacts each make the 4 expected. A surplus is refused too, since contacts
  // are matched to the steps by their position in the list.
  const auto plan = cycle_gcode(corner(), std::vector{Z, X}, 6, kStart, {0, 0}, 1);
  const std::vector<ProbeContact> three(3);
  {
    LanguageScope english("en");
    EXPECT_EQ(results(*plan, three).error(), "Incomplete probing: 3 contact(s) received out of 4.");
  }
  LanguageScope french("fr");
  EXPECT_EQ(results(*plan, three).error(), "Palpage incomplet : 3 contact(s) reçu(s) sur 4.");
  EXPECT_FALSE(results(*plan, std::vector<ProbeContact>(5)));
}

TEST(ProbeBlockReturn, GoesBackToTheStartFirst) {
  const Xyz start = {-20, -30.5, -30};
  const auto plan = cycle_gcode(z_plate(), std::vector{Z}, 0, start, {0, 0}, 1);
  struct Case {
    double lift;
    std::string first;
  };
  // The first move goes to the higher of the lift and the start height: a lift of -40 lies below
  // the start at -30, so -30 is used and the XY travel stays at or above the start height.
  for (const Case& c : {Case{-1, "G21 G94 G53 G0 Z-1"}, Case{-40, "G21 G94 G53 G0 Z-30"}}) {
    const auto back = return_gcode(*plan, c.lift);
    Lines expected = {c.first, "G21 G94 G53 G0 X-20 Y-30.5", "G21 G94 G53 G0 Z-30"};
    // The travel goes in front of the first step, whose relative moves are right only when they
    // begin at the start position.
    expected.insert(expected.end(), plan->steps[0].lines.begin(), plan->steps[0].lines.end());
    EXPECT_EQ(back.steps[0].lines, expected) << c.lift;
    EXPECT_TRUE(back.returns_to_start);
  }
  EXPECT_FALSE(plan->returns_to_start);
  // Without steps there is nowhere to put the travel, so the plan comes back equal to what was
  // passed in.
  EXPECT_EQ(return_gcode(ProbePlan{}, -1), ProbePlan{});
}

TEST(ProbeAlarmAdvice, OnlyForProbingAlarms) {
  LanguageScope english("en");
  EXPECT_EQ(alarm_advice(4),
            "The probe was already in contact at the start (alarm 4): unlock ($X), move the tool "
            "away from the block, check the clip and probe wiring, then try again.");
  EXPECT_EQ(alarm_advice(5),
            "No contact within the planned travel (alarm 5): unlock ($X), move the tool closer to the "
            "block or increase the search distance, check that the probe is connected, then try again.");
  // The cast prints the alarm as a number; a std::uint8_t would be streamed as a character.
  for (std::uint8_t other : {0, 1, 3, 6, 255}) EXPECT_FALSE(alarm_advice(other)) << int(other);
  LanguageScope french("fr");
  EXPECT_TRUE(alarm_advice(5)->starts_with("Aucun contact dans la course prévue (alarme 5) : déverrouillez ($X)"));
}

}  // namespace
}  // namespace vemro::probe
