/*
 * Tests the position check from its preconditions to its outcome: a reference is taken on a probe
 * block, and a later run returns to the same start, probes again and compares. Preparing a run
 * validates the context and builds the plan; begin, the session's start, the contacts and finish
 * then follow in that order. A reference run ends with a stored reference and a check run with a
 * deviation report, while a cancelled run leaves no outcome. Positions are machine coordinates, so
 * a check depends on homing and on where each axis has its zero.
 */
#include "probe/position_check_run.hpp"

#include <gtest/gtest.h>

#include "probe/run_harness.hpp"
#include "support/language_scope.hpp"

namespace vemro::probe {
namespace {

using machine::CommandError;
using machine::ControllerKind;
using machine::GrblState;
using machine::MachineSpace;
using position_check::DeviationReport;
using probing::PositionSnapshot;
using probing::ReferenceContext;
using profiles::PositionReference;
using testing::contact;
using testing::FakeLink;
using testing::Lines;
using vemro::testing::LanguageScope;

using testing::at_rest;
using testing::kIdle;
// Machine coordinates, negative on each axis as in the usual GRBL space below, and inside its
// travel.
const Xyz kStart = {-120, -80, -40};
// GRBL as usually built, with a travel of 300, 300 and 50 mm.
const MachineSpace kUsualSpace{{{-300, 0}, {-300, 0}, {-50, 0}}};

// Turns a snapshot into a start position or a refusal. Rows with several faults show the order:
// alarm before spindle, spindle before a position not read back, and that before an unknown
// position.
TEST(ReadyPosition, Preconditions) {
  LanguageScope english("en");
  struct Case {
    const char* what;
    PositionSnapshot snapshot;
    std::optional<CommandError> refusal;
  };
  const Case kCases[] = {
      {"ready", {kStart, 0, kIdle, true}, std::nullopt},
      {"alarm", {kStart, 9000, GrblState{GrblState::Alarm}, false}, CommandError(CommandError::Alarm)},
      {"door", {kStart, 0, GrblState{GrblState::Door, 1}, true}, CommandError::not_idle(GrblState{GrblState::Door, 1})},
      {"spindle",
       {std::nullopt, 9000, kIdle, false},
       CommandError::text_of("the spindle is running: stop it before probing")},
      {"not read back",
       {std::nullopt, 0, kIdle, false},
       CommandError::text_of("position not read back yet: wait for the machine to be idle, then try again")},
      {"no position",
       {std::nullopt, 0, kIdle, true},
       CommandError::text_of("tool position unknown: wait for the machine to respond")},
  };
  for (const Case& c : kCases) {
    const auto position = probing::ready_position(c.snapshot);
    if (c.refusal) {
      EXPECT_EQ(position.error(), *c.refusal) << c.what;
    } else {
      EXPECT_EQ(position, kStart) << c.what;
    }
  }
}

// Only Z and X are probed, so the corner has no Y. The X of -132 is what a contact at -140 gives
// with half the 6 mm tool and a 5 mm block offset added.
PositionReference reference_zx() {
  PositionReference reference;
  reference.start = kStart;
  reference.axes = {Axis::z, Axis::x};
  reference.tool_diameter = 6;
  reference.corner = {-132, std::nullopt, -70.5};
  return reference;
}

// Each case fails in preparation, before any line is sent. The checks run from homing to travel to
// the plan itself, and the first failure gives the message.
TEST(PositionCheckPrepare, Refusals) {
  LanguageScope english("en");
  const std::string homing = "home the machine first: the return to the reference point uses machine coordinates";
  const std::string outside = "reference taken outside this machine's travel: take it again";
  PositionReference above = reference_zx();
  // Half a millimetre above the top of a Z axis that runs from -50 to 0.
  above.start[2] = 0.5;
  PositionReference beyond = reference_zx();
  // One millimetre past the end of an X axis that runs from -300 to 0.
  beyond.start[0] = -301;
  PositionReference y_only = reference_zx();
  y_only.axes = {Axis::y};
  const Xyz travel = {300, 300, 50};
  // X and Y from 0 up, as FluidNC homing them towards negative at mpos_mm 0
  // or grblHAL with bit 3 of $22 puts them.
  ReferenceContext from_zero_up{true, travel, 3, MachineSpace{{{0, 300}, {0, 300}, {-50, 0}}}, ControllerKind::FluidNc};
  PositionReference positive = reference_zx();
  positive.start[0] = 120;
  positive.start[1] = 80;
  struct Case {
    const char* what;
    PositionReference reference;
    ReferenceContext context;
    std::string refusal;
  };
  // The first row would also be refused for probing Y alone, which shows that homing is checked
  // before the plan. The usual start, at X -120, is fine in the usual space but lies outside an
  // axis running from 0 to 300. When the travel is known but the space is not, the check is
  // refused instead of assuming a range.
  const Case kCases[] = {
      {"not homed comes first", y_only, {false, travel, 3, kUsualSpace}, homing},
      {"above the home position", above, {true, travel, 3, kUsualSpace}, outside},
      {"beyond the travel", beyond, {true, travel, 3, kUsualSpace}, outside},
      {"below 0 where the axis runs from 0 up", reference_zx(), from_zero_up, outside},
      {"the space not told yet",
       reference_zx(),
       {true, travel, 3, std::nullopt, ControllerKind::FluidNc},
       "FluidNC has not told yet where homing puts each axis (its homing configuration, mpos_mm and "
       "positive_direction): the travel cannot be checked"},
      {"plan refused",
       y_only,
       {true, travel, 3, kUsualSpace},
       "Probe Z together with X or Y: the side probing depth is measured from the top of the "
       "block."},
  };
  for (const Case& c : kCases) {
    const auto check = PositionCheck::prepare(c.reference, 0.1, c.context);
    ASSERT_FALSE(check) << c.what;
    EXPECT_EQ(check.error(), CommandError::text_of(c.refusal)) << c.what;
  }
  // Without the travel (a board behind a translator), nothing to check it
  // against.
  EXPECT_TRUE(
      PositionCheck::prepare(above, 0.1, {true, std::nullopt, std::nullopt, std::nullopt, ControllerKind::Marlin}));
  // The mirrored start, X 120 and Y 80, lies within 0 to 300 and is accepted in the same space
  // that refused the negative one.
  EXPECT_TRUE(PositionCheck::prepare(positive, 0.1, from_zero_up));
}

// The way back lifts Z first, then travels in X and Y, and only then descends to the start height;
// another order could drag the tool through the block.
TEST(PositionCheckPrepare, ReturnsToTheStartFirst) {
  struct Case {
    std::optional<double> pull_off;
    std::string first;
  };
  // The lift height is the top of Z minus the pull-off: 0 - 3 = -3. Without a known pull-off, 0.5
  // mm is used. A pull-off of 60 would give -60, lower than the start, so the lift is held at the
  // start height of -40.
  for (const Case& c :
       {Case{3, "G21 G94 G53 G0 Z-3"}, Case{std::nullopt, "G21 G94 G53 G0 Z-0.5"}, Case{60, "G21 G94 G53 G0 Z-40"}}) {
    const auto check = PositionCheck::prepare(reference_zx(), 0.1, {true, Xyz{300, 300, 50}, c.pull_off, kUsualSpace});
    ASSERT_TRUE(check);
    const auto& lines = check->session().plan().steps[0].lines;
    EXPECT_EQ(Lines(lines.begin(), lines.begin() + 3),
              (Lines{c.first, "G21 G94 G53 G0 X-120 Y-80", "G21 G94 G53 G0 Z-40"}));
    EXPECT_TRUE(check->session().plan().measure_only);
    EXPECT_EQ(check->session().phase(), ProbePhase::Ready);
    EXPECT_FALSE(check->started());
    EXPECT_EQ(check->reference(), reference_zx());
  }
  // FluidNC homing Z towards positive at mpos_mm 20: the top of Z is 20,
  // and the way back starts 3 mm under it, not at -3, 23 mm lower.
  const ReferenceContext fluid{true, Xyz{300, 300, 60}, 3, MachineSpace{{{-300, 0}, {-300, 0}, {-40, 20}}},
                               ControllerKind::FluidNc};
  const auto check = PositionCheck::prepare(reference_zx(), 0.1, fluid);
  ASSERT_TRUE(check);
  EXPECT_EQ(check->session().plan().steps[0].lines.front(), "G21 G94 G53 G0 Z17");
}

// Runs every step of a check's plan, with the precise contacts at
// `corner`, the fast ones a little before.
void run(PositionCheck& check, FakeLink& link, const Xyz& corner) {
  // Called before the session starts, as the run's own precondition; a session started directly
  // would skip it.
  ASSERT_EQ(check.begin(), true);
  // The machine where the run expects it: at the start of a reference, and
  // anywhere for a check, which goes back to its reference point itself.
  ASSERT_TRUE(check.session().start(kIdle, check.session().step_start(), link.stop_count));
  // The bound of 4 keeps a run that never reaches Done from looping forever.
  for (int step = 0; step < 4 && check.session().phase() != ProbePhase::Done; ++step) {
    // Hands over a resting position at the start the coming step expects, for the steps that wait
    // to be continued.
    check.session().continue_all(at_rest(check.session().step_start()), link.stop_count);
    link.pump(check.session());
    // Read while the step is under way, before the contacts below end it.
    const Axis axis = *check.session().running_axis();
    Xyz fast = corner;
    // The tool approaches towards negative, so an earlier contact has the larger coordinate on the
    // probed axis: 0.3 mm above for Z, 0.3 mm to the positive side for X.
    fast[static_cast<std::size_t>(axis)] += 0.3;
    check.session().on_event(contact(fast[0], fast[1], fast[2]));
    link.pump(check.session());
    check.session().on_event(contact(corner[0], corner[1], corner[2]));
    link.pump(check.session());
    // Called after every step, as the owner of a run would; the outcome is read once the session
    // is done.
    check.finish();
  }
}

TEST(PositionCheckRun, TakesAReference) {
  // The axes are given as X, Z but come back as Z, X, because the side probing depth is measured
  // from the top of the block.
  const auto check = PositionCheck::prepare_reference(ProbeBlock{}, std::vector{Axis::x, Axis::z}, 6, kStart);
  ASSERT_TRUE(check);
  PositionCheck reference_run = *check;
  FakeLink link;
  run(reference_run, link, {-140, -80, -55.5});
  EXPECT_TRUE(reference_run.started());
  ASSERT_EQ(reference_run.session().phase(), ProbePhase::Done);
  // Measured only: no offset written, back at the start height.
  const Lines tail(link.sent.end() - 3, link.sent.end());
  EXPECT_EQ(tail, (Lines{"G21 G94 G53 G0 Z-40", "G4 P0", "$#"}));

  const auto* taken = std::get_if<PositionReference>(&reference_run.outcome());
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->start, kStart);
  EXPECT_EQ(taken->axes, (std::vector{Axis::z, Axis::x}));
  // The contact gives the tool centre, so half the 6 mm diameter and the block's 5 mm are added:
  // -140 + 3 + 5 = -132.
  EXPECT_EQ(taken->corner[0], -140 + 3 + 5);
  EXPECT_FALSE(taken->corner[1]);
  // The tool touched the top of the block, 15 mm above the corner being measured, so that height
  // is taken off.
  EXPECT_EQ(taken->corner[2], -55.5 - 15);
}

TEST(PositionCheckRun, ComparesWithTheReference) {
  LanguageScope english("en");
  const ReferenceContext homed{true, Xyz{300, 300, 50}, 3, kUsualSpace};
  PositionReference reference = reference_zx();
  // The block stored with the reference is the one the check probes with, so its offsets must
  // match those that gave the corner below.
  reference.block = ProbeBlock{};
  reference.corner = {-132, std::nullopt, -70.5};
  struct Case {
    Xyz corner;  // where the contacts come
    std::string message;
    bool lost;
  };
  // Contacts at X -140.05 and Z -55.45 give a corner of -132.05 and -70.45, 0.05 mm off on both
  // axes and under the threshold. X -139.75 gives -131.75, which is 0.25 mm beyond the reference,
  // with Z unchanged.
  const Case kCases[] = {
      {{-140.05, -80, -55.45}, "Position correct: deviation of 0.05 mm at most, under the threshold.", false},
      {{-139.75, -80, -55.5},
       "Deviation beyond 0.1 mm: X 0.25 mm. Steps were probably lost (or the block moved).",
       true},
  };
  for (const Case& c : kCases) {
    auto check = PositionCheck::prepare(reference, 0.1, homed);
    ASSERT_TRUE(check);
    FakeLink link;
    run(*check, link, c.corner);
    // The check goes back to its reference point by itself, beginning with the lift to 3 mm under
    // the top of Z.
    EXPECT_EQ(link.sent.front(), "G21 G94 G53 G0 Z-3");
    const auto* report = std::get_if<DeviationReport>(&check->outcome());
    ASSERT_TRUE(report) << c.message;
    EXPECT_EQ(report->message, c.message);
    EXPECT_EQ(report->lost, c.lost);
  }
}

// Finishing a failed session must leave the outcome empty, so that a partial measurement is not
// taken for a reference.
TEST(PositionCheckRun, ACancelledRunHasNoOutcome) {
  auto check = PositionCheck::prepare_reference(ProbeBlock{}, std::vector{Axis::z}, 0, kStart);
  ASSERT_TRUE(check);
  FakeLink link;
  ASSERT_EQ(check->begin(), true);
  ASSERT_TRUE(check->session().start(kIdle, kStart, 0));
  link.pump(check->session());
  check->session().cancel();
  check->finish();
  EXPECT_TRUE(std::holds_alternative<std::monostate>(check->outcome()));
  EXPECT_EQ(check->session().phase(), ProbePhase::Failed);
}

}  // namespace
}  // namespace vemro::probe
