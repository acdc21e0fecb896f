/*
 * Drives a probing session by hand and checks the G-code it asks for, the phase it is in and the
 * messages it ends with. A step is first requested, then started with the machine's state,
 * position and stop count. After that, pumping the fake link sends lines until the session has
 * nothing more to ask, and a contact event lets it go on to the next lines. The link keeps one
 * growing record of sent lines, so tests take it to forget earlier lines before checking what
 * follows. Failures come in three ways: as events, as refusals by the link, or as a changed stop
 * count.
 */
#include "probe/probe_session.hpp"

#include <gtest/gtest.h>

#include "probe/run_harness.hpp"
#include "support/language_scope.hpp"

namespace vemro::probe {
namespace {

using machine::CommandError;
using machine::GrblState;
using testing::contact;
using testing::FakeLink;
using testing::Lines;
using testing::miss;
using vemro::testing::LanguageScope;

using testing::at_rest;
using testing::kIdle;
constexpr GrblState kRun{GrblState::Run};

// Its Z of -10 comes back in the expected lines as "G53 G0 Z-10", the height a finished run
// returns to.
const Xyz kSessionStart = {-100, -50, -10};

// With a 20 mm offset, a contact at machine Z -30.4 puts the work zero at -30.4 - 20 = -50.4. The
// 25 mm search becomes the first probing move, "G38.2 Z-25".
ProbeBlock z_plate() {
  ProbeBlock block;
  block.offset = {0, 0, 20};
  block.search = {0, 0, 25};
  return block;
}

// The result is dereferenced unchecked, so the block and axes given here must make a valid plan.
ProbePlan z_plan() { return *cycle_gcode(z_plate(), std::vector{Axis::z}, 0, kSessionStart, {0, 0}, 1); }
// Z then X on a corner block, offset (5, 5, 15), tool 6 mm.
ProbePlan corner_plan() { return *cycle_gcode(ProbeBlock{}, std::vector{Axis::z, Axis::x}, 6, kSessionStart, {0, 0}, 1); }

// Starts the next step on an idle machine and sends its first lines.
void start(ProbeSession& session, FakeLink& link, bool run_all = false) {
  // A failed ASSERT leaves only this helper, not the test that called it, so the test goes on with
  // a session that may not have started.
  ASSERT_EQ(session.request_start(run_all), true);
  ASSERT_TRUE(session.start(kIdle, session.step_start(), link.stop_count));
  link.pump(session);
}

// Answers the step's two probes with contacts at machine Z `z`.
void touch_twice(ProbeSession& session, FakeLink& link, double z) {
  // The first contact lies 0.2 mm higher than the second, so a result computed from the wrong one
  // would show. The pump in between sends the backoff and the slow second probe that the next
  // contact answers.
  session.on_event(contact(-100, -50, z + 0.2));
  link.pump(session);
  session.on_event(contact(-100, -50, z));
  link.pump(session);
}

TEST(ProbeSession, ZPlateRunWritesTheOffsetAndReadsItBack) {
  ProbeSession session(z_plan());
  FakeLink link;
  start(session, link);
  EXPECT_EQ(link.take(), (Lines{"G21 G91 G94 G38.2 Z-25 F150"}));
  EXPECT_EQ(session.phase(), ProbePhase::Running);
  EXPECT_EQ(session.running_axis(), Axis::z);
  EXPECT_TRUE(session.waiting());
  EXPECT_TRUE(session.relative());

  session.on_event(contact(-100, -50, -30.2));
  link.pump(session);
  // The session stops asking after each probing move: the slow probe goes out with the backoff
  // before it, and nothing further until its contact arrives.
  EXPECT_EQ(link.take(), (Lines{"G21 G91 G94 G0 Z1.5", "G21 G91 G94 G38.2 Z-3.5 F25"}));
  session.on_event(contact(-100, -50, -30.4));
  link.pump(session);
  // Only the second contact counts: -30.4 - 20 gives Z-50.4, where the first would give -50.2. G90
  // ends relative mode before the offset is written, and the "$#" request comes last.
  EXPECT_EQ(link.take(),
            (Lines{"G21 G91 G94 G0 Z1.5", "G90", "G21 G94 G10 L2 P1 Z-50.4", "G21 G94 G53 G0 Z-10", "G4 P0", "$#"}));

  // The run is done once its last request is sent; no answer to "$#" is fed in here.
  EXPECT_EQ(session.phase(), ProbePhase::Done);
  EXPECT_DOUBLE_EQ(*session.outcome()->values[2], -50.4);
  EXPECT_EQ(session.done_axes(), std::vector{Axis::z});
  EXPECT_FALSE(session.relative());
  EXPECT_FALSE(session.running_axis());

  // Nothing more: a late report and a start change nothing.
  session.on_event(contact(0, 0, 0));
  EXPECT_EQ(session.contacts().size(), 2u);
  // On a finished run a request gives false rather than an error, and a start succeeds without
  // queuing a line.
  EXPECT_EQ(session.request_start(false), false);
  EXPECT_TRUE(session.start(kIdle, kSessionStart, 0));
  link.pump(session);
  EXPECT_TRUE(link.take().empty());
}

TEST(ProbeSession, StartRefusals) {
  ProbeSession session(z_plan());
  // Both refusals come from the state passed in, before the session has changed anything, so it
  // stays ready and can still be started below.
  const auto alarm = session.start(GrblState{GrblState::Alarm}, kSessionStart, 0);
  EXPECT_EQ(alarm.error().kind, CommandError::Alarm);
  const auto hold = session.start(GrblState{GrblState::Hold, 1}, kSessionStart, 0);
  EXPECT_EQ(hold.error(), CommandError::not_idle(GrblState{GrblState::Hold, 1}));
  EXPECT_EQ(session.phase(), ProbePhase::Ready);

  FakeLink link;
  start(session, link);
  EXPECT_EQ(session.request_start(false).error(), CommandError::not_idle(kRun));
  // The machine is passed as idle here, yet the start is refused: the session goes by its own
  // running step and reports the Run state itself.
  EXPECT_EQ(session.start(kIdle, kSessionStart, 0).error(), CommandError::not_idle(kRun));
  EXPECT_EQ(session.phase(), ProbePhase::Running);
}

// A step begins where the run left the machine: at the start point, then,
// after the Z step, over it at the backoff above the block's top. A machine
// moved since (a jog) would probe the wrong place and the run would bring
// it back to a point it left.
TEST(ProbeSession, StartsOnlyWhereTheRunLeftTheMachine) {
  LanguageScope english("en");
  const std::string moved = "the machine has moved since the probing was prepared: prepare it again";
  ProbeSession session(corner_plan());
  EXPECT_EQ(session.step_start(), kSessionStart);
  struct Case {
    std::optional<Xyz> at;
    std::string refusal;  // empty: the step starts
  };
  // Positions are compared with a small tolerance: 0.5 mm off in X or 1 mm in Z is refused, 0.005
  // mm on each axis is accepted. The accepted case must stay last, because it starts the step that
  // the code after the loop carries on with.
  const Case kFirst[] = {
      {Xyz{-100.5, -50, -10}, moved},
      {Xyz{-100, -50, -9}, moved},
      {std::nullopt, "tool position unknown: wait for the machine to respond"},
      {Xyz{-100.005, -49.995, -10.005}, ""},
  };
  for (const Case& c : kFirst) {
    // Requested again for each case, since a refused start drops the wish to run every step.
    ASSERT_EQ(session.request_start(true), true);
    const auto started = session.start(kIdle, c.at, 0);
    if (c.refusal.empty()) {
      EXPECT_TRUE(started);
    } else {
      EXPECT_EQ(started.error().text(), c.refusal);
      // Refused, a run of every step does not start by itself later.
      EXPECT_FALSE(session.wants_next_step());
      EXPECT_EQ(session.phase(), ProbePhase::Ready);
    }
  }
  FakeLink link;
  link.pump(session);
  touch_twice(session, link, -30);
  const double backoff = session.plan().block.backoff;
  // With the default backoff of 1.5 mm, a contact at -30 puts the next start at Z -28.5, over the
  // unchanged X and Y.
  EXPECT_EQ(session.step_start(), (Xyz{-100, -50, -30 + backoff}));
  ASSERT_EQ(session.request_start(false), true);
  // The session's first start point is now the wrong place, 18.5 mm above where the Z step ended.
  // The refusal leaves the request standing, so the start below works without a new one.
  EXPECT_EQ(session.start(kIdle, kSessionStart, 0).error().text(), moved);
  EXPECT_TRUE(session.start(kIdle, Xyz{-100, -50, -30 + backoff}, 0));

  // A plan that goes back to its start point by itself starts anywhere.
  ProbeSession check(return_gcode(z_plan(), -1));
  // An empty step start means no position is demanded, so even the far-off (0, 0, 0) is accepted.
  EXPECT_FALSE(check.step_start());
  EXPECT_TRUE(check.start(kIdle, Xyz{0, 0, 0}, 0));
}

TEST(ProbeSession, MachineEventsEndARunningStep) {
  LanguageScope english("en");
  struct Case {
    const char* what;
    RunEvent event;
    std::string message;
  };
  // Alarms 4 and 5 get their own advice text, while alarm 1 gets the general sentence with its
  // code and the controller's text. An event ends the run at once, before another pump.
  const Case kCases[] = {
      {"no contact", miss(-100, -50, -35), "no contact within the planned travel"},
      {"alarm 5", run_event::Alarm{5, "Probe fail"}, *alarm_advice(5)},
      {"alarm 4", run_event::Alarm{4, "Probe fail"}, *alarm_advice(4)},
      {"alarm 1", run_event::Alarm{1, "Hard limit"}, "probing interrupted by alarm 1: Hard limit"},
      {"error", run_event::Error{20, "Unsupported command"}, "probing interrupted by error 20: Unsupported command"},
      {"reset", run_event::ControllerReset{}, "probing interrupted by the controller reset"},
      {"connection lost", run_event::ConnectionLost{}, "probing interrupted: connection lost"},
  };
  for (const Case& c : kCases) {
    ProbeSession session(z_plan());
    FakeLink link;
    start(session, link);
    // Drops the lines sent by the start, so that the check for an empty link below sees only what
    // follows the event.
    link.take();
    session.on_event(c.event);
    EXPECT_EQ(session.phase(), ProbePhase::Failed) << c.what;
    EXPECT_EQ(session.message(), c.message) << c.what;
    EXPECT_FALSE(session.waiting()) << c.what;
    link.pump(session);
    EXPECT_TRUE(link.take().empty()) << c.what;
  }

  LanguageScope french("fr");
  ProbeSession session(z_plan());
  FakeLink link;
  start(session, link);
  // Only the sentence around it is translated; the controller's own text is passed through as it
  // came in the event.
  session.on_event(run_event::Error{2, "Format numérique incorrect"});
  EXPECT_EQ(session.message(), "palpage interrompu par l'erreur 2 : Format numérique incorrect");
}

TEST(ProbeSession, EventsOutsideARunChangeLittle) {
  LanguageScope english("en");
  ProbeSession session(z_plan());
  // Before a step runs, contacts are not stored and alarms do not fail the session; otherwise a
  // stray report would count towards the first step.
  session.on_event(contact(0, 0, -5));
  session.on_event(run_event::Alarm{5, "Probe fail"});
  EXPECT_EQ(session.phase(), ProbePhase::Ready);
  EXPECT_TRUE(session.contacts().empty());

  // A step left the controller in G91; a reset puts it back in G90.
  FakeLink link;
  start(session, link);
  session.on_event(run_event::Error{9, "G-code locked"});
  // The error ended the step before its G90 was sent, so the controller is still in relative mode
  // and the session must go on saying so.
  EXPECT_TRUE(session.relative());
  session.on_event(run_event::ControllerReset{});
  EXPECT_FALSE(session.relative());
  // The reset changes the mode but not the reason: the message of the first failure is kept.
  EXPECT_EQ(session.message(), "probing interrupted by error 9: G-code locked");
}

TEST(ProbeSession, RunAllStartsTheNextStepWhenIdle) {
  ProbeSession session(corner_plan());
  FakeLink link;
  start(session, link, /*run_all=*/true);
  touch_twice(session, link, -30);
  // One axis of two is finished, so the session is ready again rather than done.
  EXPECT_EQ(session.phase(), ProbePhase::Ready);
  EXPECT_EQ(session.done_axes(), std::vector{Axis::z});
  EXPECT_TRUE(session.wants_next_step());
  link.take();

  // The machine still moves, or its position was not read back since the
  // step's last lines: the next batch tries again.
  const Xyz over = *session.step_start();
  for (const probing::PositionSnapshot& reading : {probing::PositionSnapshot{over, 0, kRun, false},
                                                  probing::PositionSnapshot{over, 0, kIdle, false}}) {
    session.continue_all(reading, link.stop_count);
    EXPECT_EQ(session.phase(), ProbePhase::Ready);
    EXPECT_TRUE(session.wants_next_step());
  }
  // Only an idle state together with a position read back since the last lines starts the next
  // step; the two readings above each lacked that and changed nothing.
  session.continue_all(at_rest(over), link.stop_count);
  link.pump(session);
  EXPECT_EQ(session.running_axis(), Axis::x);
  // The tool goes 15 mm aside and then down 6.5 mm, from Z -28.5 to -35, which is 5 mm below the
  // top touched at -30, before it probes back along X.
  EXPECT_EQ(link.take(),
            (Lines{"G21 G91 G94 G1 X-15 F500", "G21 G91 G94 G1 Z-6.5 F500", "G21 G91 G94 G38.2 X15 F150"}));

  session.on_event(contact(-121, -50, -36.5));
  link.pump(session);
  session.on_event(contact(-120.5, -50, -36.5));
  link.pump(session);
  // X is the second contact plus the 3 mm tool radius plus the 5 mm offset: -120.5 + 3 + 5 =
  // -112.5. Z is -30 - 15 = -45. Both go out in one G10 after the last step. The tool first backs
  // off and rises 6.5 mm, so that the move back over the start point clears the block.
  EXPECT_EQ(link.take(), (Lines{"G21 G91 G94 G0 X-1.5", "G21 G91 G94 G38.2 X3.5 F25", "G21 G91 G94 G0 X-1.5",
                                "G21 G91 G94 G0 Z6.5", "G90", "G21 G94 G53 G0 X-100 Y-50",
                                "G21 G94 G10 L2 P1 X-112.5 Z-45", "G21 G94 G53 G0 Z-10", "G4 P0", "$#"}));
  EXPECT_EQ(session.phase(), ProbePhase::Done);
  EXPECT_FALSE(session.run_all());
}

// After the owner stopped the machine for a cancel, the run is over
// whatever it was doing, between two steps too, and sends nothing more.
TEST(ProbeSession, ACancelWithTheMachineStoppedEndsTheRun) {
  LanguageScope english("en");
  ProbeSession running(z_plan());
  FakeLink link;
  start(running, link);
  EXPECT_TRUE(running.under_way());
  running.cancel_stopped();
  EXPECT_EQ(running.phase(), ProbePhase::Failed);
  EXPECT_EQ(running.message(), "probing cancelled");
  EXPECT_FALSE(running.waiting());
  // A contact that arrives after the cancel must not wake the run up.
  running.on_event(contact(-100, -50, -30));
  link.take();
  link.pump(running);
  EXPECT_TRUE(link.take().empty());
  EXPECT_FALSE(running.under_way());

  ProbeSession between(corner_plan());
  EXPECT_FALSE(between.under_way());
  start(between, link, /*run_all=*/true);
  touch_twice(between, link, -30);
  // A run of every step counts as under way between two steps too, although the phase is ready; a
  // session that has not begun does not.
  EXPECT_TRUE(between.under_way());
  between.cancel_stopped();
  EXPECT_EQ(between.phase(), ProbePhase::Failed);
  EXPECT_FALSE(between.wants_next_step());
}

TEST(ProbeSession, ProbeNextStopsAfterEachStep) {
  ProbeSession session(corner_plan());
  FakeLink link;
  start(session, link);
  touch_twice(session, link, -30);
  EXPECT_FALSE(session.wants_next_step());
  // The reading would allow a start, but the step was requested on its own, so this call leaves
  // the session as it is.
  session.continue_all(at_rest(session.step_start()), 0);
  EXPECT_EQ(session.phase(), ProbePhase::Ready);
}

// The next step of a run of every step starts only where the last one
// left the machine (over the start point, 1.5 mm above the block's top), as
// a start by hand does; a machine moved in between (a jog, a homing) fails
// the run rather than probing from there.
TEST(ProbeSession, ContinueAllFailures) {
  LanguageScope english("en");
  struct Case {
    const char* what;
    std::expected<probing::PositionSnapshot, std::string> machine;
    std::string message;
  };
  // The Z contact at -30 plus the 1.5 mm backoff.
  const Xyz over = {-100, -50, -28.5};
  // The alarm reading is not fresh either, but unlike a machine still moving it fails the run
  // instead of waiting. The moved cases are 5 mm off in X and 8.5 mm too high, and both are
  // refused.
  const Case kCases[] = {
      {"alarm", probing::PositionSnapshot{over, 0, GrblState{GrblState::Alarm}, false},
       "probing interrupted: the machine is in alarm: unlock it or home it"},
      {"link", std::unexpected(std::string("the machine does not respond")),
       "probing interrupted: the machine does not respond"},
      {"moved", at_rest(Xyz{-95, -50, -28.5}),
       "probing interrupted: the machine has moved since the probing was prepared: prepare it again"},
      {"moved up", at_rest(Xyz{-100, -50, -20}),
       "probing interrupted: the machine has moved since the probing was prepared: prepare it again"},
      {"position unknown", at_rest(std::nullopt),
       "probing interrupted: tool position unknown: wait for the machine to respond"},
  };
  for (const Case& c : kCases) {
    ProbeSession session(corner_plan());
    FakeLink link;
    start(session, link, true);
    touch_twice(session, link, -30);
    link.take();
    // The stop count equals the link's own 0, so a stop cannot be the cause of these failures.
    session.continue_all(c.machine, 0);
    EXPECT_EQ(session.phase(), ProbePhase::Failed) << c.what;
    EXPECT_EQ(session.message(), c.message) << c.what;
    link.pump(session);
    EXPECT_TRUE(link.take().empty()) << c.what;
  }
}

TEST(ProbeSession, Cancel) {
  ProbeSession session(corner_plan());
  FakeLink link;
  start(session, link, true);
  touch_twice(session, link, -30);
  // Between steps: nothing under way, only the run-all stops.
  session.cancel();
  EXPECT_EQ(session.phase(), ProbePhase::Ready);
  EXPECT_FALSE(session.wants_next_step());

  start(session, link);
  link.take();
  // With a step running, the same call fails the session, and the contact fed in afterwards brings
  // out no more lines.
  session.cancel();
  EXPECT_EQ(session.phase(), ProbePhase::Failed);
  EXPECT_EQ(session.message(), cancelled_text());
  session.on_event(contact(-121, -50, -36.5));
  link.pump(session);
  EXPECT_TRUE(link.take().empty());
}

TEST(ProbeSession, FailedStepRunsAgainFromItsStart) {
  ProbeSession session(corner_plan());
  FakeLink link;
  start(session, link);
  touch_twice(session, link, -30);
  start(session, link);
  session.on_event(contact(-121, -50, -36.5));
  session.on_event(run_event::Error{33, "Invalid target"});
  // Two contacts from the Z step and one from the unfinished X step; the contact is stored by the
  // event itself, without a pump.
  EXPECT_EQ(session.contacts().size(), 3u);
  link.take();

  start(session, link);
  // The restart drops the contact of the failed step and keeps those of the finished one, so the X
  // step counts its two contacts from the beginning.
  EXPECT_EQ(session.contacts().size(), 2u);
  EXPECT_EQ(session.running_axis(), Axis::x);
  EXPECT_EQ(link.take().front(), "G21 G91 G94 G1 X-15 F500");
}

TEST(ProbeSession, LinkRefusals) {
  LanguageScope english("en");
  struct Case {
    const char* what;
    std::string refused;
    std::string message;  // empty: the run ends done
    Lines last_sent;
  };
  // A refusal matters up to the offset. Once that line is sent, a refused dwell or read-back still
  // ends the run as done with no message, and a refused dwell also means that "$#" is not asked
  // for. Only the last sent line is compared.
  const Case kCases[] = {
      {"a step line",
       "G21 G91 G94 G0 Z1.5",
       "probing interrupted: the machine does not respond",
       {"G21 G91 G94 G38.2 Z-25 F150"}},
      {"the offset", "G21 G94 G10 L2 P1 Z-50.4", "origin not set: the machine does not respond", {"G90"}},
      {"the dwell", "G4 P0", "", {"G21 G94 G53 G0 Z-10"}},
      {"the read-back", "$#", "", {"G4 P0"}},
  };
  for (const Case& c : kCases) {
    ProbeSession session(z_plan());
    FakeLink link;
    link.refuse = c.refused;
    start(session, link);
    // The height must be -30.4: it makes the offset line read Z-50.4, the exact text that the
    // second case refuses.
    touch_twice(session, link, -30.4);
    EXPECT_EQ(session.phase(), c.message.empty() ? ProbePhase::Done : ProbePhase::Failed) << c.what;
    EXPECT_EQ(session.message(), c.message) << c.what;
    EXPECT_EQ(link.sent.back(), c.last_sent.back()) << c.what;
  }
}

TEST(ProbeSession, ResultsRefusedForAMissingContact) {
  LanguageScope english("en");
  ProbePlan plan = z_plan();
  // Only the lines are replaced; the step still expects two contacts.
  plan.steps[0].lines = {"G91", "G38.2 Z-5 F10", "G90"};  // one contact where two are counted
  ProbeSession session(plan);
  FakeLink link;
  start(session, link);
  session.on_event(contact(0, 0, -4));
  link.pump(session);
  EXPECT_EQ(session.phase(), ProbePhase::Failed);
  EXPECT_EQ(session.message(), "Incomplete probing: 1 contact(s) received out of 2.");
  // The shortfall is found once the step's lines are out, G90 included, and no G10 is sent from
  // the incomplete results.
  EXPECT_EQ(link.take(), (Lines{"G91", "G38.2 Z-5 F10", "G90"}));
}

TEST(ProbeSession, NothingIsSentAfterAStop) {
  LanguageScope english("en");
  ProbeSession session(z_plan());
  FakeLink link;
  // A count other than zero shows that a stop is noticed by a change since the start, here from 7
  // to 8, and not by the value itself.
  link.stop_count = 7;
  start(session, link);
  link.take();
  ++link.stop_count;
  // The contact would normally bring out the backoff and the slow probe; the changed count seen by
  // the pump stops them.
  session.on_event(contact(-100, -50, -30.2));
  link.pump(session);
  EXPECT_TRUE(link.take().empty());
  EXPECT_EQ(session.phase(), ProbePhase::Failed);
  EXPECT_EQ(session.message(), "probing interrupted: STOP requested");

  // A run-all between two steps does not start the next one either.
  ProbeSession all(corner_plan());
  FakeLink second;
  start(all, second, true);
  touch_twice(all, second, -30);
  // The position is right and the machine idle, so the count, one above that of the start, is the
  // only thing that can fail the run.
  all.continue_all(at_rest(all.step_start()), second.stop_count + 1);
  EXPECT_EQ(all.phase(), ProbePhase::Failed);
  EXPECT_EQ(all.message(), "probing interrupted: STOP requested");
}

}  // namespace
}  // namespace vemro::probe
