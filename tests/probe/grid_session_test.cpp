/*
 * Drives grid probing runs through a fake link and checks the G-code sent, the phase, the message,
 * the heights and the map that come out. A session is started on a four-point plan, the link pumps
 * its lines out, an event is fed back and the link is pumped again, so the lines of a point are
 * seen only once the previous point has reported. Taking the sent lines between steps keeps a
 * later comparison to the newer ones. The link also holds the STOP count given to start; if it
 * changes during a run, the session fails instead of sending more.
 */
#include "probe/grid_session.hpp"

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

using testing::kIdle;
// Machine position minus work position. Contacts are reported in machine coordinates while the
// plan and the heights are in work coordinates, so the tests add this offset to every simulated
// contact.
const Xyz kWorkOffset = {-100, -50, -20};

// 2 x 2 points over 100 x 60 mm, clearance 5, depth 2, feed 60.
leveling::GridPlan plan_2x2() {
  leveling::GridSpec spec;
  spec.origin = {0, 0};
  spec.size = {100, 60};
  spec.points = {2, 2};
  spec.clearance = 5;
  spec.depth = 2;
  spec.feed = 60;
  // Dereferenced without a check, so the values above must pass the spec's validation: a clearance
  // under 0.5 or a depth of 0, for instance, would leave no plan here.
  return *leveling::probe_plan(spec);
}

// A session started on the first point, its lines sent.
GridSession started(FakeLink& link) {
  GridSession session(plan_2x2());
  EXPECT_TRUE(session.check_session());
  // The count passed here is the one the run is held to. A different count at a later pump ends
  // the run.
  session.start(kWorkOffset, link.stop_count);
  link.pump(session);
  return session;
}

// The probe report of a contact at work height `z` under point `i`.
RunEvent touch(const GridSession& session, std::size_t i, double z) {
  // The index follows the probing order, not the storage order of the map: point 2 is X100 Y60 and
  // point 3 is X0 Y60. For point 1 at z 0.5 the reported contact is (100 - 100, 0 - 50, 0.5 - 20)
  // = (0, -50, -19.5).
  const auto [x, y] = session.plan().point_xy(i);
  return contact(x + kWorkOffset[0], y + kWorkOffset[1], z + kWorkOffset[2]);
}

// Follows a whole run, one report per point. The spindle stop M5 goes out once, before the first
// point, and each further point begins by raising the tool so that the travel happens at the
// clearance height.
TEST(GridSession, ProbesEveryPointAndBuildsTheMap) {
  FakeLink link;
  GridSession session = started(link);
  EXPECT_EQ(link.take(),
            (Lines{"G21 G90 G94 M5", "G21 G90 G94 G0 Z5", "G21 G90 G94 G0 X0 Y0", "G21 G90 G94 G38.3 Z-2 F60"}));
  // The probing move has been sent and its report is awaited; this is the state in which a contact
  // counts as a height.
  EXPECT_TRUE(session.waiting());

  session.on_event(touch(session, 0, -0.25));
  link.pump(session);
  EXPECT_EQ(link.take(), (Lines{"G21 G90 G94 G0 Z5", "G21 G90 G94 G0 X100 Y0", "G21 G90 G94 G38.3 Z-2 F60"}));
  session.on_event(touch(session, 1, 0.5));
  link.pump(session);
  EXPECT_EQ(link.take(), (Lines{"G21 G90 G94 G0 Z5", "G21 G90 G94 G0 X100 Y60", "G21 G90 G94 G38.3 Z-2 F60"}));
  session.on_event(touch(session, 2, 0.125));
  link.pump(session);
  session.on_event(touch(session, 3, -1));
  link.pump(session);
  // Two pumps are read together: the lines of the last point, then the lone raise that follows its
  // contact and leaves the tool at the clearance height.
  EXPECT_EQ(link.take(),
            (Lines{"G21 G90 G94 G0 Z5", "G21 G90 G94 G0 X0 Y60", "G21 G90 G94 G38.3 Z-2 F60", "G21 G90 G94 G0 Z5"}));

  EXPECT_EQ(session.phase(), ProbePhase::Done);
  // Heights are kept in the order they were probed and in work coordinates, with the offset
  // removed: the first contact at machine Z -20.25 gives -0.25.
  EXPECT_EQ(std::vector<double>(session.heights().begin(), session.heights().end()),
            (std::vector<double>{-0.25, 0.5, 0.125, -1}));
  ASSERT_TRUE(session.map());
  // The map is stored row by row with X growing, while the second row was probed from X100 back to
  // X0. The last two heights therefore change places: probed 0.125, -1, stored -1, 0.125.
  EXPECT_EQ(session.map()->z, (std::vector<double>{-0.25, 0.5, -1, 0.125}));
  EXPECT_EQ(session.map()->wco, kWorkOffset);

  // A reset afterwards keeps the map; a new start probes it all again.
  session.on_event(run_event::ControllerReset{});
  EXPECT_EQ(session.phase(), ProbePhase::Done);
  EXPECT_TRUE(session.map());
  session.start(kWorkOffset, link.stop_count);
  link.pump(session);
  EXPECT_EQ(link.take().front(), "G21 G90 G94 M5");
  EXPECT_TRUE(session.heights().empty());
  EXPECT_FALSE(session.map());
}

// Checks the machine conditions first, then the session's own: a run already under way refuses
// another start.
TEST(GridSession, StartRefusals) {
  LanguageScope english("en");
  struct Case {
    const char* what;
    GrblState state;
    double spindle;
    std::optional<Xyz> offset;
    std::optional<CommandError> refusal;
  };
  // Several rows break more than one rule, which fixes the order of the checks. With an alarm, a
  // turning spindle and no offset, the alarm is named; with a turning spindle and no offset, the
  // spindle is named.
  const Case kCases[] = {
      {"ready", kIdle, 0, kWorkOffset, std::nullopt},
      {"alarm", GrblState{GrblState::Alarm}, 12000, std::nullopt, CommandError(CommandError::Alarm)},
      {"jogging", GrblState{GrblState::Jog}, 0, kWorkOffset, CommandError::not_idle(GrblState{GrblState::Jog})},
      {"spindle", kIdle, 8000, std::nullopt, CommandError::text_of("the spindle is running: stop it before probing")},
      {"no offset", kIdle, 0, std::nullopt,
       CommandError::text_of("work offset not read back yet: wait for the machine to answer, then try again")},
  };
  for (const Case& c : kCases) {
    const auto checked = GridSession::check_machine(c.state, c.spindle, c.offset);
    if (c.refusal) {
      EXPECT_EQ(checked.error(), *c.refusal) << c.what;
    } else {
      EXPECT_TRUE(checked) << c.what;
    }
  }

  FakeLink link;
  GridSession session = started(link);
  // The session reports itself busy with the same refusal a running machine would give, although
  // no machine state is passed in.
  EXPECT_EQ(session.check_session().error(), CommandError::not_idle(GrblState{GrblState::Run}));
}

TEST(GridSession, MissingContactRaisesTheTool) {
  LanguageScope english("en");
  FakeLink link;
  GridSession session = started(link);
  session.on_event(touch(session, 0, 0));
  link.pump(session);
  session.on_event(touch(session, 1, 0));
  link.pump(session);
  link.take();
  // Point 3 of 4 in machine coordinates, stopped at the end of the search: X 100 - 100 = 0, Y 60 -
  // 50 = 10, Z -2 - 20 = -22.
  session.on_event(miss(0, 10, -22));
  link.pump(session);
  // One raise and nothing else: the fourth point is not approached after a miss.
  EXPECT_EQ(link.take(), Lines{"G21 G90 G94 G0 Z5"});
  EXPECT_EQ(session.phase(), ProbePhase::Failed);
  EXPECT_EQ(session.message(),
            "The probe touched nothing at point 3 of 4 (X 100 Y 60) down to 2 mm below zero: the tool "
            "was raised. Check the probe wiring and the Z zero, or increase the search depth.");
  // The two heights measured before the miss stay readable, but an incomplete set makes no map.
  EXPECT_EQ(session.heights().size(), 2u);
  EXPECT_FALSE(session.map());

  LanguageScope french("fr");
  GridSession again = started(link);
  again.on_event(miss(0, 0, -22));
  EXPECT_EQ(again.message(),
            "La sonde n'a rien touché au point 1 sur 4 (X 0 Y 0) jusqu'à 2 mm sous le zéro : l'outil est "
            "remonté. Vérifiez le branchement de la sonde et le zéro Z, ou augmentez la profondeur de "
            "recherche.");
}

// A contact at 4.5 leaves only 5 - 4.5 = 0.5 mm under the clearance height, less than the 1 mm
// required, so travelling on to the next point is refused.
TEST(GridSession, SurfaceTooHighRaisesTheTool) {
  LanguageScope english("en");
  FakeLink link;
  GridSession session = started(link);
  link.take();
  session.on_event(touch(session, 0, 4.5));
  link.pump(session);
  EXPECT_EQ(link.take(), Lines{"G21 G90 G94 G0 Z5"});
  EXPECT_EQ(session.phase(), ProbePhase::Failed);
  EXPECT_TRUE(session.message().starts_with("Surface too high at point X 0 Y 0 (Z 4.5)")) << session.message();
  // The refused contact is not kept as a height, unlike the accepted ones before a miss.
  EXPECT_TRUE(session.heights().empty());
}

// Each of these events ends the run without queuing a raise, whereas a miss or a surface too high
// does raise the tool. The session must also ignore a contact that arrives after the failure.
TEST(GridSession, EventsThatEndARunRaiseNothing) {
  LanguageScope english("en");
  struct Case {
    const char* what;
    RunEvent event;
    std::string message;
  };
  const Case kCases[] = {
      {"alarm 5", run_event::Alarm{5, "Probe fail"}, *alarm_advice(5)},
      {"alarm 2", run_event::Alarm{2, "Soft limit"}, "probing interrupted by alarm 2: Soft limit"},
      {"error", run_event::Error{22, "Undefined feed rate"}, "probing interrupted by error 22: Undefined feed rate"},
      {"reset", run_event::ControllerReset{}, "probing interrupted by the controller reset"},
      {"connection lost", run_event::ConnectionLost{}, "probing interrupted: connection lost"},
  };
  for (const Case& c : kCases) {
    FakeLink link;
    GridSession session = started(link);
    link.take();
    session.on_event(c.event);
    link.pump(session);
    EXPECT_EQ(session.phase(), ProbePhase::Failed) << c.what;
    EXPECT_EQ(session.message(), c.message) << c.what;
    // A report that still comes is not a height.
    session.on_event(touch(session, 0, 0));
    link.pump(session);
    EXPECT_TRUE(link.take().empty()) << c.what;
    EXPECT_TRUE(session.heights().empty()) << c.what;
  }
}

TEST(GridSession, CancelRaisesWhenTheProbeReports) {
  FakeLink link;
  GridSession session = started(link);
  link.take();
  // The probing move is still under way, so the phase fails at once but the raise is held back
  // until the probe reports. The contact then only releases the raise and is not stored.
  session.cancel();
  EXPECT_EQ(session.phase(), ProbePhase::Failed);
  EXPECT_EQ(session.message(), cancelled_text());
  link.pump(session);
  EXPECT_TRUE(link.take().empty());
  session.on_event(touch(session, 0, 0));
  link.pump(session);
  EXPECT_EQ(link.take(), Lines{"G21 G90 G94 G0 Z5"});
  EXPECT_TRUE(session.heights().empty());

  // Not waiting for a report: up at once.
  GridSession idle(plan_2x2());
  idle.start(kWorkOffset, 0);
  // Nothing has been pumped since the start, so no probing move is pending. The queued lines of
  // the first point are dropped and the raise is the only line sent.
  idle.cancel();
  link.pump(idle);
  EXPECT_EQ(link.take(), Lines{"G21 G90 G94 G0 Z5"});
  // Nothing to cancel outside a run.
  idle.cancel();
  link.pump(idle);
  EXPECT_TRUE(link.take().empty());
}

// After the owner stopped the machine for a cancel (a feed hold, then a
// reset), the run is over and sends nothing, not even the raise.
TEST(GridSession, ACancelWithTheMachineStoppedRaisesNothing) {
  FakeLink link;
  GridSession session = started(link);
  link.take();
  EXPECT_TRUE(session.under_way());
  // Unlike a plain cancel, this leaves no raise waiting: the contact fed in below produces no
  // line.
  session.cancel_stopped();
  EXPECT_FALSE(session.under_way());
  EXPECT_EQ(session.phase(), ProbePhase::Failed);
  EXPECT_EQ(session.message(), cancelled_text());
  session.on_event(touch(session, 0, 0));
  link.pump(session);
  EXPECT_TRUE(link.take().empty());
  EXPECT_TRUE(session.heights().empty());
}

TEST(GridSession, NothingIsSentAfterAStop) {
  LanguageScope english("en");
  FakeLink link;
  GridSession session = started(link);
  link.take();
  session.cancel();  // a raise waits for the report
  session.stop();
  session.on_event(touch(session, 0, 0));
  link.pump(session);
  EXPECT_TRUE(link.take().empty());
  // The stop drops the pending raise but keeps the message of the cancel that came first.
  EXPECT_EQ(session.message(), cancelled_text());

  // The STOP count moved while a point's report was handled: the next
  // point's lines stay unsent.
  GridSession running = started(link);
  link.take();
  // Moves the count away from the one given to start, before the contact is handled. The contact
  // itself is fed in normally; the failure comes when the next lines are asked for.
  ++link.stop_count;
  running.on_event(touch(running, 0, 0));
  link.pump(running);
  EXPECT_TRUE(link.take().empty());
  EXPECT_EQ(running.phase(), ProbePhase::Failed);
  EXPECT_EQ(running.message(), "probing interrupted: STOP requested");
}

TEST(GridSession, LinkRefusals) {
  LanguageScope english("en");
  FakeLink link;
  // The travel to the second point. The first point is sent normally, so the refusal falls in the
  // middle of the run.
  link.refuse = "G21 G90 G94 G0 X100 Y0";
  GridSession session = started(link);
  session.on_event(touch(session, 0, 0));
  link.pump(session);
  EXPECT_EQ(session.phase(), ProbePhase::Failed);
  EXPECT_EQ(session.message(), "probing interrupted: the machine does not respond");

  // A refused raise is only dropped.
  link.refuse = "G21 G90 G94 G0 Z5";
  GridSession raising = started(link);
  raising.cancel();
  link.pump(raising);
  // After the refused raise the session has nothing more to offer, so the same line is not tried
  // again.
  EXPECT_FALSE(raising.next(link.stop_count));
}

}  // namespace
}  // namespace vemro::probe
