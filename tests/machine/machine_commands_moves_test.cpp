// The commands that move the machine: jogs, homing, unlock and reset, work
// zero, Z probing and go-to moves.
#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "gcode/gcode_words.hpp"
#include "machine/job_harness.hpp"
#include "machine/machine.hpp"
#include "machine/machine_harness.hpp"
#include "machine/unit_audit.hpp"

namespace vemro::machine {
namespace {

using namespace testing;

// The settings of a 300 x 200 x 80 mm machine with homing on, and the
// build options of a GRBL 1.1h as usually built: its machine space runs
// from minus the travel to 0.
const std::string kSettings = "[OPT:VNMH,15,128]\n$22=1\n$27=1\n$130=300\n$131=200\n$132=80\n";

// A machine of kSettings, homed, idle at (-10, -10, -40) with its work zero
// at (-150, -100, -60).
void homed_machine(FakeController& c) {
  c.run({feed(0, kSettings)});
  home(c.machine(), "<Idle|MPos:-10,-10,-40|WCO:-150,-100,-60>\n");
  c.run({skip_notices(), sent("")});
}

profiles::KeepOutZone zone_at_x(double x) {
  profiles::KeepOutZone zone;
  zone.name = "Vice";
  zone.shape = profiles::ZoneShape{profiles::ZoneShape::Rect{x, -60, 10, 100}};
  return zone;
}

TEST(StepJogCommand, MovesWhileIdleOrJogging) {
  FakeController c;
  Machine& m = c.machine();
  EXPECT_EQ(m.jog_step({1e-7, 1e-7, 1e-7, 500}), refused(CommandError::InvalidValue));
  c.run({
      feed(0, "<Jog|MPos:0,0,0>\n"),
      act([](Machine& m) {
        EXPECT_TRUE(m.jog_step({10, 0, -0.5, 1000}));
      }),
      sent("$J=G91 G21 X10 Z-0.5 F1000\n"),
      feed(1, "ok\n<Hold:0|MPos:0,0,0>\n"),
  });
  EXPECT_EQ(m.jog_step({10, 0, 0, 1000}), std::unexpected(CommandError::not_idle({GrblState::Hold, 0})));
  c.run({feed(2, "<Alarm|MPos:0,0,0>\n")});
  EXPECT_EQ(m.jog_step({10, 0, 0, 1000}), refused(CommandError::Alarm));
}

TEST(StepJogCommand, IntoAZoneIsRefusedWithTheZonesText) {
  MachineOptions options;
  options.zones = {zone_at_x(-30)};
  FakeController c(options);
  homed_machine(c);
  const auto jog = c.machine().jog_step({-25, 0, 0, 1000});
  ASSERT_FALSE(jog);
  EXPECT_EQ(jog.error().kind, CommandError::Text);
  EXPECT_TRUE(jog.error().message.starts_with("No-go zone “Vice” (machine)")) << jog.error().message;
  c.run({nothing_sent()});
}

TEST(ContinuousJogCommand, GoesToTheEndOfTheTravel) {
  FakeController c;
  Machine& m = c.machine();
  c.run({feed(0, "[OPT:VNMH,15,128]\n$20=1\n$130=300\n$131=200\n$132=80\n<Idle|MPos:-100,5,-0.3>\n")});
  // Z is 0.3 mm below its top: 0.5 mm short of it is already behind.
  EXPECT_EQ(m.jog_continuous(2, true, 500), refused(CommandError::InvalidValue));
  EXPECT_EQ(m.jog_continuous(3, true, 500), refused(CommandError::InvalidValue));
  c.run({
      act([](Machine& m) { EXPECT_TRUE(m.jog_continuous(0, false, 2000)); }),
      sent("$J=G91 G21 X-199.5 F2000\n"),
      feed(1, "ok\n"),
      // Y at +5 is outside a negative machine space: the default 100 mm.
      act([](Machine& m) { EXPECT_TRUE(m.jog_continuous(1, true, 2000)); }),
      sent("$J=G91 G21 Y100 F2000\n"),
  });
}

TEST(ContinuousJogCommand, StopsShortOfAZone) {
  MachineOptions options;
  options.zones = {zone_at_x(-40)};
  FakeController c(options);
  homed_machine(c);
  ASSERT_TRUE(c.machine().jog_continuous(0, false, 2000));
  // The tool's edge stops before the zone 20 mm away, whatever radius the
  // check gives it.
  const std::string line = c.machine().flush_output();
  ASSERT_TRUE(line.starts_with("$J=G91 G21 X-") && line.ends_with(" F2000\n")) << line;
  const double distance = std::stod(line.substr(13));
  EXPECT_GT(distance, 0.01);
  EXPECT_LE(distance, 19.98);
}

// Step jogs and continuous jogs share one travel, the whole of it up to 0
// on every axis: a continuous jog stops 0.5 mm short of either end, and a
// step jog from there back into the travel goes. A step jog that brings an
// axis back towards the travel from beyond its end goes too; one that
// leaves the travel does not. Before, step jogs stopped at the pull-off
// under the top of Z: the step down from where the continuous jog parked
// was refused.
TEST(StepJogCommand, SharesItsTravelWithTheContinuousJog) {
  FakeController c;
  Machine& m = c.machine();
  homed_machine(c);
  c.run({
      act([](Machine& m) { EXPECT_TRUE(m.jog_continuous(2, true, 1000)); }),
      sent("$J=G91 G21 Z39.5 F1000\n"),
      feed(1, "ok\n<Idle|MPos:-10,-10,-0.5>\n"),
      act([](Machine& m) { EXPECT_TRUE(m.jog_step({0, 0, -0.1, 500})); }),
      sent("$J=G91 G21 Z-0.1 F500\n"),
      feed(2, "ok\n<Idle|MPos:-10,-10,-0.6>\n"),
      act([](Machine& m) { EXPECT_TRUE(m.jog_step({0, 0, 0.6, 500})); }),
      sent("$J=G91 G21 Z0.6 F500\n"),
      feed(3, "ok\n<Idle|MPos:-10,-10,0>\n"),
  });
  EXPECT_EQ(m.jog_step({0, 0, 0.1, 500}).error().text(),
            "Z outside the machine travel: 0.1 mm in machine coordinates, allowed from -80 to 0");

  c.run({
      act([](Machine& m) { EXPECT_TRUE(m.jog_continuous(0, false, 1000)); }),
      sent("$J=G91 G21 X-289.5 F1000\n"),
      feed(4, "ok\n<Idle|MPos:-299.5,-10,0>\n"),
      act([](Machine& m) { EXPECT_TRUE(m.jog_step({0.1, 0, -0.1, 500})); }),
      sent("$J=G91 G21 X0.1 Z-0.1 F500\n"),
      feed(5, "ok\n<Idle|MPos:-299.4,-10,-0.1>\n"),
  });
  EXPECT_EQ(m.jog_step({-0.7, 0, 0, 500}).error().text(),
            "X outside the machine travel: -300.1 mm in machine coordinates, allowed from -300 to 0");

  // Left beyond the top (by hand, or a homing with a short pull-off): a
  // step back towards the travel goes, one further out does not.
  c.run({
      feed(6, "<Idle|MPos:-299.4,-10,0.3>\n"),
      act([](Machine& m) { EXPECT_TRUE(m.jog_step({0, 0, -0.1, 500})); }),
      sent("$J=G91 G21 Z-0.1 F500\n"),
      feed(7, "ok\n<Idle|MPos:-299.4,-10,0.2>\n"),
  });
  EXPECT_EQ(m.jog_step({0, 0, 0.1, 500}).error().text(),
            "Z outside the machine travel: 0.3 mm in machine coordinates, allowed from -80 to 0");
  c.run({nothing_sent()});
}

// GRBL's jog cancel (0x85) empties its planner only: the jog lines still
// in its receive buffer, and the one waiting for room in its planner, run
// after it; and it ignores a cancel that comes while it is not jogging.
// The driver cancels each jog line in flight again as soon as the
// controller answers it (a jog is answered once planned), and again at
// each report that still shows Jog; it sends no other line, and tells the
// one who cancelled that its cancel is done, only once a report shows the
// machine out of Jog after the last of those answers.
TEST(JogCancel, CancelsAgainUntilTheMachineHasStopped) {
  FakeController c;
  const std::string jog = "$J=G91 G21 X1 F600\n";
  c.run({
      feed(0, "<Idle|MPos:0,0,0>\n"),
      act([](Machine& m) {
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(m.jog_step({1, 0, 0, 600}));
      }),
      sent(jog + jog + jog),
      feed(1, "ok\n<Jog|MPos:0.1,0,0>\n"),
      act([](Machine& m) {
        m.set_ticket(7);
        m.cancel_jog();
        m.set_ticket(0);
        ASSERT_TRUE(m.send_command("G4 P0"));
        EXPECT_FALSE(m.lines_gone(7));
      }),
      skip_notices(),
      // The console line waits behind the two jog lines the controller holds.
      sent("\x85"),
      feed(2, "ok\n"),
      sent("\x85"),
      feed(3, "ok\n"),
      sent("\x85"),
      act([](Machine& m) { EXPECT_FALSE(m.lines_gone(7)); }),
      // Still moving in Jog: cancelled again; at the end of its braking,
      // feed 0, it is left to come to rest.
      feed(4, "<Jog|MPos:2,0,0|FS:300,0>\n"),
      sent("\x85"),
      feed(4, "<Jog|MPos:2.1,0,0|FS:0,0>\n"),
      nothing_sent(),
      act([](Machine& m) { EXPECT_FALSE(m.lines_gone(7)); }),
      // At rest: the console line goes, and the cancel is done.
      feed(5, "<Idle|MPos:2.1,0,0>\n"),
      sent("G4 P0\n"),
      act([](Machine& m) {
        const auto gone = m.lines_gone(7);
        ASSERT_TRUE(gone);
        EXPECT_TRUE(*gone);
      }),
      feed(6, "ok\n<Idle|MPos:2.1,0,0>\n"),
      nothing_sent(),
  });

  // A cancel whose jog line the controller never takes is not confirmed
  // once its wait is over; its line is still cancelled again once
  // answered.
  c.run({
      act([](Machine& m) { ASSERT_TRUE(m.jog_step({1, 0, 0, 600})); }),
      skip_notices(),
      sent(jog),
      act([](Machine& m) {
        m.set_ticket(8);
        m.cancel_jog();
        m.set_ticket(0);
        EXPECT_FALSE(m.lines_gone(8));
        EXPECT_EQ(m.give_up_lines(8),
                  "jog cancel not confirmed: the machine was not seen stopped within 5 s; use STOP if it still moves");
        EXPECT_TRUE(m.lines_gone(8));
      }),
      skip_notices(),
      sent("\x85"),
      feed(7, "ok\n"),
      sent("\x85"),
  });
}

// From a cancel to the report that shows the machine at rest, every jog is
// refused: taken, it would go once the cancel is done and move the machine
// after the one who cancelled was told it had stopped. A cancel given up
// leaves them refused while the machine still shows Jog. A second cancel
// joins the first, and each is answered once the machine is at rest.
TEST(JogCancel, RefusesJogsUntilTheMachineIsSeenAtRest) {
  FakeController c;
  // The user's own jog lines, typed or in a macro, as the jog command.
  const auto jog_refused = act([](Machine& m) {
    for (const auto& jogged : {m.jog_step({1, 0, 0, 600}), m.send_command(" $j=G91 X1 F100")}) {
      ASSERT_FALSE(jogged);
      EXPECT_EQ(jogged.error().kind, CommandError::JogCancelUnderWay);
      EXPECT_EQ(jogged.error().text(), "a jog cancel is under way");
    }
  });
  const auto cancel = [](std::uint64_t ticket) {
    return act([ticket](Machine& m) {
      m.set_ticket(ticket);
      m.cancel_jog();
      m.set_ticket(0);
    });
  };
  const auto gone = [](std::uint64_t ticket, bool expected) {
    return act([ticket, expected](Machine& m) { EXPECT_EQ(m.lines_gone(ticket).has_value(), expected) << ticket; });
  };
  c.run({
      feed(0, "<Idle|MPos:0,0,0>\n"),
      act([](Machine& m) { ASSERT_TRUE(m.jog_step({5, 0, 0, 600})); }),
      skip_notices(),
      sent("$J=G91 G21 X5 F600\n"),
      feed(1, "ok\n<Jog|MPos:0.5,0,0|FS:600,0>\n"),
      cancel(4),
      jog_refused,
      feed(2, "<Jog|MPos:1,0,0|FS:300,0>\n"),
      cancel(5),
      jog_refused,
      gone(4, false),
      gone(5, false),
      feed(3, "<Idle|MPos:1.2,0,0|FS:0,0>\n"),
      gone(4, true),
      gone(5, true),
      act([](Machine& m) { EXPECT_TRUE(m.jog_step({1, 0, 0, 600})); }),
      skip_notices(),
      sent("\x85\x85\x85$J=G91 G21 X1 F600\n"),
      feed(4, "ok\n<Jog|MPos:1.5,0,0|FS:600,0>\n"),
      cancel(6),
      act([](Machine& m) { EXPECT_FALSE(m.give_up_lines(6).empty()); }),
      jog_refused,
      feed(5, "<Jog|MPos:2,0,0|FS:600,0>\n"),
      jog_refused,
      feed(6, "<Idle|MPos:2.2,0,0|FS:0,0>\n"),
      act([](Machine& m) { EXPECT_TRUE(m.jog_step({1, 0, 0, 600})); }),
  });
}

// Without a job, a pause while the machine jogs is its jog cancel, not a
// feed hold: GRBL would take the hold during a jog as a cancel all the
// same, and a hold that reaches it between two jogs would suspend it with
// the next jog lines unread, to run at the resume. The pause is done once
// the machine is at rest. With nothing jogging it is the feed hold.
TEST(JogCancel, APauseWhileJoggingCancelsTheJog) {
  FakeController c;
  const std::string jog = "$J=G91 G21 X1 F600\n";
  c.run({
      feed(0, "<Idle|MPos:0,0,0>\n"),
      act([](Machine& m) { ASSERT_TRUE(m.pause_job(PauseMode::HoldSpindleOff)); }),
      sent("!"),
  });
  FakeController d;
  d.run({
      feed(0, "<Idle|MPos:0,0,0>\n"),
      act([](Machine& m) {
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(m.jog_step({1, 0, 0, 600}));
      }),
      skip_notices(),
      sent(jog + jog),
      feed(1, "<Jog|MPos:0.1,0,0|FS:600,0>\n"),
      act([](Machine& m) {
        m.set_ticket(9);
        ASSERT_TRUE(m.pause_job(PauseMode::HoldSpindleOff));
        m.set_ticket(0);
        EXPECT_FALSE(m.lines_gone(9));
      }),
      skip_notices(),
      sent("\x85"),
      feed(2, "ok\n"),
      sent("\x85"),
      feed(3, "ok\n"),
      sent("\x85"),
      feed(4, "<Idle|MPos:0.4,0,0|FS:0,0>\n"),
      act([](Machine& m) {
        const auto gone = m.lines_gone(9);
        ASSERT_TRUE(gone);
        EXPECT_TRUE(*gone);
      }),
      nothing_sent(),
  });
}

// A pause that comes after a jog's answer and before the report that shows
// it jogging still cancels the jog: once planned it runs. Seen before on
// the genuine firmware: a plain feed hold went, answered at once, while
// the machine coasted 3 to 4 mm, and another device's jog ran meanwhile.
// A feed hold typed at the console does the same.
TEST(JogCancel, APauseRightAfterAJogsAnswerCancelsIt) {
  for (const bool typed : {false, true}) {
    SCOPED_TRACE(typed ? "typed" : "pause");
    FakeController c;
    c.run({
        feed(0, "<Idle|MPos:0,0,0>\n"),
        act([](Machine& m) { ASSERT_TRUE(m.jog_step({1, 0, 0, 600})); }),
        skip_notices(),
        sent("$J=G91 G21 X1 F600\n"),
        feed(1, "ok\n"),
        act([typed](Machine& m) {
          m.set_ticket(4);
          ASSERT_TRUE(typed ? m.send_command("!") : m.pause_job(PauseMode::HoldSpindleOff));
          m.set_ticket(0);
          EXPECT_FALSE(m.lines_gone(4));
          const auto jogged = m.jog_step({1, 0, 0, 600});
          ASSERT_FALSE(jogged);
          EXPECT_EQ(jogged.error().kind, CommandError::JogCancelUnderWay);
        }),
        sent("\x85"),
        feed(2, "<Jog|MPos:0.5,0,0|FS:600,0>\n"),
        sent("\x85"),
        feed(3, "<Idle|MPos:0.6,0,0|FS:0,0>\n"),
        act([](Machine& m) { EXPECT_TRUE(m.lines_gone(4)); }),
    });
  }
}

// A jog line of the user's, typed or in a macro, is gated as the jog command
// is: while the machine holds or homes, GRBL would keep it unread and run it
// at the resume or after the search. Seen before on the genuine firmware: a
// console "$J=G91 X7" in a hold ran 7 mm at the resume. A pause during a
// homing search is refused: GRBL takes no feed hold then.
TEST(JogCancel, JogLinesWaitForNoHoldAndNoHoming) {
  FakeController c;
  const auto refused = [](std::string_view line, GrblState state) {
    return act([line, state](Machine& m) {
      EXPECT_EQ(m.send_command(line), std::unexpected(CommandError::not_idle(state))) << line;
    });
  };
  c.run({
      feed(0, "<Hold:0|MPos:0,0,0>\n"),
      refused("$J=G91 X7 F3000", {GrblState::Hold, 0}),
      refused("$ j = g91 y-7 f3000", {GrblState::Hold, 0}),
      refused("(macro)$J=G91 X7 F3000", {GrblState::Hold, 0}),
      feed(1, "<Idle|MPos:0,0,0>\n$22=1\n"),
      act([](Machine& m) { ASSERT_TRUE(m.home(std::nullopt)); }),
      skip_notices(),
      sent("$H\n"),
      refused("$J=G91 X7 F3000", {GrblState::Home, 0}),
      act([](Machine& m) {
        EXPECT_EQ(m.jog_step({1, 0, 0, 600}), std::unexpected(CommandError::not_idle({GrblState::Home, 0})));
        const auto paused = m.pause_job(PauseMode::HoldSpindleOff);
        ASSERT_FALSE(paused);
        EXPECT_EQ(paused.error().text(), "a homing search cannot be paused: use STOP to stop it");
      }),
      nothing_sent(),
  });
}

// Without a job, a pause holds the machine, and every line or command that
// may move it is refused as a jog is, from the moment the feed hold goes
// (the reports still show it Idle for a while) until a report shows it out
// of the hold: GRBL, held, reads no line and would run them all at the
// resume. A line is read as the controller reads it: any case, blanks and
// comments, axis words alone in the modal motion. Lines that move nothing
// are refused too, since they too would run only at the resume: only the
// real-time commands go. Seen before on the genuine firmware: a console
// "G91 G0 X-40" in a hold was answered 200, and ran 40 mm at the resume.
TEST(HeldMachine, RefusesEveryMotionFromThePauseToTheResume) {
  constexpr std::string_view kMoves[] = {"G91 G0 X-5",
                                         "G0 X1",
                                         "g1x2f100",
                                         " G 0 X 1 ",
                                         "X5",
                                         "(note) G1 Y1 F100 ; go",
                                         "G2 X10 I5",
                                         "G38.2 Z-10 F100",
                                         "G28",
                                         "G30 Z5",
                                         "G53 G0 Z-1",
                                         "G81 X0 Y0 Z-2 R1",
                                         "A90",
                                         "$J=G91 X1 F100",
                                         "$ j = g91 y-1 f100",
                                         "$H",
                                         "$hx"};
  FakeController c;
  homed_machine(c);
  ProbeRequest probe;
  probe.travel = 10;
  probe.feed = 100;
  // The refusal's text, or "accepted".
  const auto answer = [](const auto& result) { return result ? std::string("accepted") : result.error().text(); };
  const auto all_refused = [&](GrblState held) {
    return act([&, held](Machine& m) {
      const std::string refusal = "command refused: the machine is not idle (" + held.to_text() + ")";
      for (const std::string_view line : kMoves) EXPECT_EQ(answer(m.send_command(line)), refusal) << line;
      for (const std::string_view line : {"G0 X1 M3 S1000", "$F=/job.nc"}) {
        const auto prompt = m.ask_confirmation(ConfirmAction::SpindleCommand);
        EXPECT_EQ(answer(m.send_command_confirmed(line, prompt.token, ConfirmAction::SpindleCommand)), refusal) << line;
      }
      EXPECT_EQ(answer(m.jog_step({1, 0, 0, 600})), refusal);
      EXPECT_EQ(answer(m.jog_continuous(0, true, 600)), refusal);
      EXPECT_EQ(answer(m.home(std::nullopt)), refusal);
      EXPECT_EQ(answer(m.probe_z(probe)), refusal);
      EXPECT_EQ(answer(m.go_to_position({0.0, 0.0, 5.0}, false, 1500, 500)), refusal);
      EXPECT_EQ(answer(m.gate_moving_line("G0 X1")), refusal);
      EXPECT_EQ(answer(m.gate_moving_line("$G")), refusal);
    });
  };
  c.run({
      act([](Machine& m) { ASSERT_TRUE(m.pause_job(PauseMode::HoldSpindleOff)); }),
      sent("!"),
      all_refused({GrblState::Hold, 0}),
      nothing_sent(),
      // The first report may have been made before the hold was read.
      feed(2, "<Idle|MPos:-10,-10,-40>\n"),
      all_refused({GrblState::Hold, 0}),
      feed(3, "<Hold:0|MPos:-10,-10,-40>\n"),
      all_refused({GrblState::Hold, 0}),
      // What moves nothing would wait for the resume all the same: a query,
      // a mode, the spindle off, a dwell. A real-time query goes.
      act([](Machine& m) {
        for (const std::string_view line : {"$G", "G91", "M5", "G4 P1"}) {
          EXPECT_EQ(m.send_command(line), std::unexpected(CommandError::not_idle({GrblState::Hold, 0}))) << line;
        }
        EXPECT_TRUE(m.send_command("?"));
      }),
      sent("?"),
      feed(4, "<Door:1|MPos:-10,-10,-40>\n"),
      all_refused({GrblState::Door, 1}),
      feed(5, "<Hold:0|MPos:-10,-10,-40>\n"),
      act([](Machine& m) {
        const auto prompt = m.ask_confirmation(ConfirmAction::ResumeJob);
        ASSERT_TRUE(m.resume_job(prompt.token, ConfirmAction::ResumeJob));
      }),
      sent("~"),
      feed(6, "<Idle|MPos:-10,-10,-40>\n"),
      act([](Machine& m) { EXPECT_TRUE(m.send_command("G90 G0 X-11")); }),
      skip_notices(),
      sent("G90 G0 X-11\n"),
  });
}

// A feed hold that the controller does not take holds nothing back for
// long: once two reports in a row after it show no hold, lines go again (a
// report may come before the hold is read); in alarm, where GRBL ignores a
// feed hold, the pause is refused and homing goes at once; a controller
// that restarts on its own holds nothing. Nothing is left that only a STOP
// ends.
TEST(HeldMachine, AFeedHoldTheControllerDidNotTakeHoldsNothingBack) {
  FakeController c;
  c.run({
      feed(0, "<Idle|MPos:0,0,0>\n"),
      act([](Machine& m) { ASSERT_TRUE(m.send_command("!")); }),
      sent("!"),
      feed(1, "<Idle|MPos:0,0,0>\n"),
      act([](Machine& m) { EXPECT_FALSE(m.send_command("G0 X1")); }),
      feed(2, "<Idle|MPos:0,0,0>\n"),
      act([](Machine& m) { EXPECT_TRUE(m.send_command("G0 X1")); }),
      skip_notices(),
      sent("G0 X1\n"),
      feed(3, "ok\nALARM:1\n<Alarm|MPos:0,0,0>\n"),
      act([](Machine& m) { EXPECT_FALSE(m.pause_job(PauseMode::HoldSpindleOff)); }),
      skip_notices(),
      act([](Machine& m) { EXPECT_TRUE(m.home(std::nullopt)); }),
      skip_notices(),
      sent("$H\n"),
      feed(4, "ok\n<Idle|MPos:0,0,0>\n"),
      act([](Machine& m) { ASSERT_TRUE(m.send_command("!")); }),
      skip_notices(),
      sent("$#\n!"),  // the offsets read again after the homing
      feed(5, "\r\nGrbl 1.1h ['$' for help]\r\n"),
      act([](Machine& m) { EXPECT_TRUE(m.send_command("G0 X2")); }),
  });
}

// A cancel that no one waits for (a lost heartbeat, a closing link) holds
// the lines at most 5 s when the controller never shows the machine at
// rest.
TEST(JogCancel, NoOneWaitingHoldsTheLinesAtMostFiveSeconds) {
  FakeController c;
  c.run(opened_and_read(idle_at("0,0,0")));
  const auto waiting = [](std::string_view line) {
    return act([line](Machine& m) {
      EXPECT_TRUE(std::ranges::any_of(m.pending(), [&](const PendingCommand& p) { return p.text == line; }));
    });
  };
  c.run({
      feed(1600, "<Jog|MPos:0.1,0,0>\n"),
      act([](Machine& m) {
        m.cancel_jog();
        ASSERT_TRUE(m.send_command("G4 P0"));
      }),
      tick(6000),
      waiting("G4 P0"),
      tick(6601),
      act([](Machine& m) { EXPECT_TRUE(m.pending().empty()); }),
  });
}

// A cancel with nothing jogging, nothing in flight and a report since the
// last answer sends its byte and is done at once.
TEST(JogCancel, WithNothingJoggingIsDoneAtOnce) {
  FakeController c;
  c.run({
      feed(0, "<Idle|MPos:0,0,0>\n"),
      act([](Machine& m) {
        m.set_ticket(3);
        m.cancel_jog();
        m.set_ticket(0);
        EXPECT_TRUE(m.lines_gone(3));
        ASSERT_TRUE(m.send_command("G4 P0"));
      }),
      skip_notices(),
      sent("\x85G4 P0\n"),
  });
}

TEST(ContinuousJogCommand, IsRefusedByBoardsThatCannotCancelAJog) {
  for (const auto family : {FirmwareFamily::Smoothieware, FirmwareFamily::Duet}) {
    MachineOptions options;
    options.firmware_family = family;
    FakeController c(options);
    const auto jog = c.machine().jog_continuous(0, true, 1000);
    ASSERT_FALSE(jog);
    const std::string name(controller_kind_name(c.machine().controller_kind()));
    EXPECT_EQ(jog.error().text(),
              name + " cannot stop a continuous jog when the key is released: jog the machine by steps");
    ScopedLanguage french("fr");
    EXPECT_EQ(c.machine().jog_continuous(0, true, 1000).error().text(),
              name + " ne sait pas arrêter un déplacement continu au relâchement : déplacez la machine par pas");
  }
}

TEST(HomeCommand, OneAxisOnlyWhenTheControllerCan) {
  FakeController c;
  Machine& m = c.machine();
  c.run({feed(0, "$22=0\n<Idle|MPos:0,0,0>\n")});
  EXPECT_EQ(m.home(1).error().text(), "homing not enabled ($22=0)");
  c.run({feed(1, "[NEWOPT:SD]\n$22=1\n")});
  EXPECT_EQ(m.home(1).error().text(),
            "single-axis homing is disabled on this controller (bit 1 of $22): home all axes, or enable it "
            "in the controller settings");
  EXPECT_EQ(m.single_axis_homing(), SingleAxisHoming::No);
  EXPECT_EQ(m.home(3), refused(CommandError::InvalidValue));
  c.run({
      feed(2, "$22=3\n"),
      act([](Machine& m) { EXPECT_TRUE(m.home(1)); }),
      sent("$HY\n"),
  });
  EXPECT_EQ(m.single_axis_homing(), SingleAxisHoming::Yes);
}

// GRBL tells in its build options ("[OPT:" of "$I") whether it homes one
// axis alone (H). The genuine GRBL 1.1h, built without, answered "$HX"
// with error 3 and stayed in its homing state, which only a STOP left:
// one axis is now refused until the options are read, and on a GRBL
// without H, with nothing sent; every axis homes either way.
TEST(HomeCommand, OneAxisOnGrblOnlyWhenItsBuildOptionsSaySo) {
  struct Case {
    std::string_view options;
    std::string sent;  // for "home" of Y once "$I" is answered; empty: refused
  };
  for (const Case& c : {Case{"V", ""}, Case{"VNMH", "$HY\n"}}) {
    SCOPED_TRACE(c.options);
    FakeController f;
    f.run({
        open_at(0),
        sent("?"),
        feed(0, "<Idle|MPos:0,0,0|FS:0,0>\n$22=1\n"),
        act([](Machine& m) {
          EXPECT_EQ(m.home(1), refused(CommandError::ControllerUnread));
          EXPECT_EQ(m.single_axis_homing(), SingleAxisHoming::Unknown);
        }),
        nothing_sent(),
        tick(1500),
        sent("?$I\n$$\n$#\n$G\n"),
        feed(1500, fmt::format("[VER:1.1h.20190830:]\n[OPT:{},15,128]\nok\nok\nok\nok\n", c.options)),
        skip_notices(),
        act([](Machine& m) { EXPECT_TRUE(m.home(std::nullopt)); }),
        sent("$H\n"),
        feed(1600, "ok\n"),
        skip_notices(),
        sent("$#\n"),
        act([&c](Machine& m) {
          const auto homed = m.home(1);
          if (c.sent.empty()) {
            ASSERT_FALSE(homed);
            EXPECT_EQ(homed.error().text(), "this controller does not home a single axis: home all axes ($H)");
          } else {
            EXPECT_TRUE(homed);
          }
          EXPECT_EQ(m.single_axis_homing(), c.sent.empty() ? SingleAxisHoming::No : SingleAxisHoming::Yes);
        }),
        sent(c.sent),
    });
  }
}

// An idle GRBL that homes one axis alone (H in its build options).
constexpr std::string_view kHomesOneAxis = "[OPT:VNMH,15,128]\n$22=1\n<Idle|MPos:0,0,0|FS:0,0>\n";

// GRBL 1.1h answers a homing line it cannot read ("$HXY", or "$HX" when
// built without single-axis homing) with error 3, yet stays in its homing
// state for good: it reports Home, a feed hold makes it Hold:1 for good,
// and neither "$X" nor a cycle start brings it out. The first report that
// shows it so, standing still, after an error to a homing line, brings it
// out by a reset, with a warning that says why; a controller that reports
// any other state after the error, or that still moves, is left alone.
TEST(HomeCommand, AControllerLeftInItsHomingStateIsResetOnceStill) {
  struct Case {
    std::vector<std::string_view> reports;  // after the error; the reset, if any, follows the last one
    std::string_view state;                 // as the warning names it; empty: no reset
  };
  const Case cases[] = {
      {{"<Home|MPos:0,0,0|FS:0,0>"}, "Home"},
      {{"<Home|MPos:0,0,0|FS:300,0>", "<Home|MPos:0,0,-1|FS:0,0>"}, "Home"},
      {{"<Hold:1|MPos:0,0,0|FS:0,0>"}, "Hold:1"},
      {{"<Idle|MPos:0,0,0|FS:0,0>", "<Home|MPos:0,0,0|FS:0,0>"}, ""},
      {{"<Alarm|MPos:0,0,0|FS:0,0>"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.reports, " ")));
    FakeController f;
    f.run({
        feed(0, std::string(kHomesOneAxis)),
        act([](Machine& m) { ASSERT_TRUE(m.send_command("$HXY")); }),
        skip_notices(),
        sent("$HXY\n"),
        feed(1, "error:3\n"),
        skip_notices(),
    });
    for (std::size_t i = 0; i + 1 < c.reports.size(); ++i) {
      f.run({feed(2, std::string(c.reports[i]) + "\n"), nothing_sent(), no_notices()});
    }
    f.run({feed(3, std::string(c.reports.back()) + "\n")});
    if (c.state.empty()) {
      f.run({nothing_sent(), no_notices()});
      continue;
    }
    f.run({
        notice(kNoticeWarning, fmt::format("the controller refused “$HXY” but stays in its homing state ({}), where it "
                                           "takes no move, no unlock and no resume: reset to bring it out",
                                           c.state)),
        sent("\x18"),
        // Once it has greeted again, in alarm, it unlocks.
        feed(4, "ALARM:6\nGrbl 1.1h ['$' for help]\n[MSG:'$H'|'$X' to unlock]\n<Alarm|MPos:0,0,0|FS:0,0>\n"),
        skip_notices(),
        sent("$I\n$$\n$#\n$G\n"),
        act([](Machine& m) { EXPECT_TRUE(m.reset_and_unlock()); }),
        sent("$X\n"),
    });
  }
}

// A typed homing line is read as GRBL reads it, blanks and comments
// removed and upper-cased. Seen before on the genuine GRBL 1.1h, built
// without single-axis homing: "$hx", "$H X", "$HXY" and "$HX (c)" went,
// GRBL answered error 3 and stayed in its homing state, and the hub, which
// knew only "$HX", neither warned nor reset it. On such a GRBL a homing of
// one axis is refused as `home` refuses it, nothing sent; on one that homes
// an axis alone, a line it cannot read still goes, and the reset brings
// GRBL out; one it reads homes that axis.
TEST(HomeCommand, TypedHomingLinesAreReadAsGrblReadsThem) {
  constexpr std::string_view kOneAxis[] = {"$hx", "$H X", "$H Y", "$HXY", "$HX (c)", " $ h z "};
  FakeController without;
  without.run({feed(0, "[OPT:V,15,128]\n$22=1\n<Idle|MPos:0,0,0|FS:0,0>\n"), skip_notices()});
  for (const std::string_view line : kOneAxis) {
    const auto sent_line = without.machine().send_command(line);
    ASSERT_FALSE(sent_line) << line;
    EXPECT_EQ(sent_line.error().text(), "this controller does not home a single axis: home all axes ($H)") << line;
  }
  without.run({nothing_sent(), no_notices()});

  constexpr std::string_view kUnread[] = {"$hxy", "$H X Y", "$HXY (c)", "$ha"};
  for (const std::string_view line : kUnread) {
    SCOPED_TRACE(line);
    FakeController f;
    f.run({
        feed(0, std::string(kHomesOneAxis)),
        act([line](Machine& m) { ASSERT_TRUE(m.send_command(line)); }),
        skip_notices(),
        sent(std::string(line) + "\n"),
        feed(1, "error:3\n"),
        skip_notices(),
        act([](Machine& m) {
          EXPECT_EQ(m.send_command("$X"), std::unexpected(CommandError::not_idle({GrblState::Home, 0})));
        }),
        feed(2, "<Home|MPos:0,0,0|FS:0,0>\n"),
        notice(kNoticeWarning, fmt::format("the controller refused “{}” but stays in its homing state (Home), where it "
                                           "takes no move, no unlock and no resume: reset to bring it out",
                                           line)),
        sent("\x18"),
    });
  }
  FakeController with;
  with.run({
      feed(0, std::string(kHomesOneAxis)),
      act([](Machine& m) { ASSERT_TRUE(m.send_command("$h x (x only)")); }),
      skip_notices(),
      sent("$h x (x only)\n"),
      feed(1, "ok\n"),
      notice(kNoticeInfo, "X axis homing complete"),
      sent("$#\n"),
      act([](Machine& m) { EXPECT_EQ(m.axis_homed(), (std::array<bool, 3>{true, false, false})); }),
  });
}

// During a homing search GRBL reads no line and runs what it holds once
// the search is over: a line that may move the machine, an unlock, or any
// other line but a real-time command, typed or in a macro, is refused as a
// jog is, nothing sent, until the search ends. Seen before on the genuine
// GRBL 1.1h: a console "G0 X1", "$X" or "$H" was answered 200 during the
// search, and "G0 X1" would have run right after it.
TEST(HomeCommand, LinesThatWouldRunAfterTheSearchWaitForItsEnd) {
  constexpr std::string_view kRefused[] = {"G0 X1", "g1x2f100", "X5",     "G28",  "G38.2 Z-5 F100",
                                           "$X",    " $ x ",    "$H",     "$hx",  "$J=G91 X1 F100"};
  const auto homing = std::unexpected(CommandError::not_idle({GrblState::Home, 0}));
  FakeController c;
  c.run({
      feed(0, std::string(kHomesOneAxis)),
      act([](Machine& m) { ASSERT_TRUE(m.home(std::nullopt)); }),
      sent("$H\n"),
      skip_notices(),
      act([&](Machine& m) {
        for (const std::string_view line : kRefused) {
          EXPECT_EQ(m.send_command(line), homing) << line;
          EXPECT_EQ(m.gate_moving_line(line), homing) << line;
        }
      }),
      nothing_sent(),
      no_notices(),
      act([&](Machine& m) {
        for (const std::string_view line : {"$G", "G21", "M5"}) EXPECT_EQ(m.send_command(line), homing) << line;
        EXPECT_TRUE(m.send_command("?"));
      }),
      sent("?"),
      feed(1, "ok\n"),
      skip_notices(),
      act([](Machine& m) { EXPECT_TRUE(m.send_command("G0 X1")); }),
      sent("$#\nG0 X1\n"),
  });
}

// A controller with homing off ($22=0, GRBL's default) would only answer
// error 5: the command is refused before anything goes, with the whole
// machine or one axis, in alarm too; while $22 is unread the line goes.
TEST(HomeCommand, RefusedWhileHomingIsOff) {
  FakeController c;
  Machine& m = c.machine();
  const auto homing_off = std::unexpected(CommandError::text_of("homing not enabled ($22=0)"));
  c.run({
      feed(0, "<Alarm|MPos:0,0,0>\n"),
      act([](Machine& m) { EXPECT_TRUE(m.home(std::nullopt)); }),
      sent("$H\n"),
      feed(0, "error:5\n$22=0\n"),
      skip_notices(),
      act([&](Machine& m) {
        EXPECT_EQ(m.home(std::nullopt), homing_off);
        EXPECT_EQ(m.home(0), homing_off);
        EXPECT_EQ(m.home(2), homing_off);
      }),
      nothing_sent(),
      no_notices(),
      feed(1, "$22=1\n"),
      act([](Machine& m) { EXPECT_TRUE(m.home(std::nullopt)); }),
      sent("$H\n"),
  });
  EXPECT_TRUE(m.pending().empty());
}

TEST(HomeCommand, PassesInAlarmButNotWhileHeld) {
  FakeController c;
  Machine& m = c.machine();
  c.run({
      feed(0, "<Alarm|MPos:0,0,0>\n"),
      act([](Machine& m) { EXPECT_TRUE(m.home(std::nullopt)); }),
      sent("$H\n"),
      // While its search goes on (GRBL sends no report meanwhile), the
      // machine counts as homing whatever the last report showed.
      act([](Machine& m) {
        EXPECT_EQ(m.home(std::nullopt), std::unexpected(CommandError::not_idle({GrblState::Home, 0})));
      }),
      feed(1, "ok\n<Hold:1|MPos:0,0,0>\n"),
  });
  EXPECT_EQ(m.home(std::nullopt), std::unexpected(CommandError::not_idle({GrblState::Hold, 1})));
}

TEST(HomeCommand, AfterAResetWhenTheControllerAsksForOne) {
  FakeController c;
  c.run({
      feed(0, "<Alarm|MPos:0,0,0>\n[MSG:Reset to continue]\n"),
      skip_notices(),
      act([](Machine& m) { EXPECT_TRUE(m.home(std::nullopt)); }),
      sent("\x18"),
      act([](Machine& m) { EXPECT_EQ(m.home(std::nullopt), refused(CommandError::Restarting)); }),
      feed(1, "Grbl 1.1h ['$' for help]\n"),
      sent("$I\n$$\n$#\n$G\n$H\n"),
  });
}

TEST(Unlock, ResetsFirstWhenTheControllerAsks) {
  FakeController c;
  c.run({
      act([](Machine& m) { EXPECT_TRUE(m.reset_and_unlock()); }),
      sent("$X\n"),
      feed(0, "ok\n[MSG:Reset to continue]\n"),
      skip_notices(),
      act([](Machine& m) { EXPECT_TRUE(m.reset_and_unlock()); }),
      notice(kNoticeInfo, "reset, then unlock"),
      sent("\x18"),
      feed(1, "Grbl 1.1h ['$' for help]\n"),
      sent("$I\n$$\n$#\n$G\n$X\n"),
  });
}

// What GRBL would ignore in the state it reports is refused, nothing sent,
// with what to do instead: "$X" changes nothing but an alarm (in Idle it
// goes: no harm, and an alarm just raised may not show yet), and a
// sleeping controller reads no line; a feed hold does nothing in alarm or
// check mode, and makes a hold of the homing state that never completes;
// a cycle start (a resume, or "~" typed) is dropped while the hold still
// slows the machine down (Hold:1), a hold that no report shows yet
// included; a jog cancel stops nothing but a jog. Before, each answered as
// done: on the genuine firmware in its homing state an unlock changed
// nothing, a pause left it held (Hold:1) until a STOP, and a resume right
// after the pause of a moving machine was answered as done and dropped.
TEST(StateGates, CommandsGoOnlyWhereTheControllerTakesThem) {
  struct Case {
    std::string_view state;    // of the report
    std::string_view command;  // "unlock", "pause", "resume", a confirmed "~" or "jog_cancel"; after "pause, ",
                               // once a pause has sent its "!" and before a report shows the hold
    std::string expected;      // the bytes sent, or the refusal
  };
  const Case cases[] = {
      {"Alarm", "unlock", "$X\n"},
      {"Idle", "unlock", "$X\n"},
      {"Home", "unlock", "unlock refused: the machine is homing (Home); unlock it once the homing is over"},
      {"Hold:0", "unlock", "nothing to unlock: the machine is not in alarm (Hold:0)"},
      {"Run", "unlock", "nothing to unlock: the machine is not in alarm (Run)"},
      {"Sleep", "unlock", "unlock refused: the controller sleeps (Sleep) and reads no line; wake it with a soft reset"},
      {"Idle", "pause", "!"},
      {"Run", "pause", "!"},
      {"Home", "pause", "a homing search cannot be paused: use STOP to stop it"},
      {"Alarm", "pause", "the machine is in alarm: unlock it or home it"},
      {"Check", "pause", "command refused: the machine is not idle (Check)"},
      {"Hold:0", "resume", "~"},
      {"Door:0", "resume", "~"},
      {"Hold:1", "resume",
       "resume refused: the machine is still slowing down to its hold (Hold:1); resume once it has stopped (Hold:0)"},
      {"Home", "resume", "no paused job to resume"},
      {"Hold:0", "~", "~"},  // typed, with its confirmation
      {"Hold:1", "~",
       "resume refused: the machine is still slowing down to its hold (Hold:1); resume once it has stopped (Hold:0)"},
      {"Run", "pause, resume",
       "resume refused: the machine is still slowing down to its hold (Hold:1); resume once it has stopped (Hold:0)"},
      {"Run", "pause, ~",
       "resume refused: the machine is still slowing down to its hold (Hold:1); resume once it has stopped (Hold:0)"},
      {"Idle", "pause, resume", "~"},  // GRBL holds a machine at rest at once
      {"Jog", "jog_cancel", "\x85"},
      {"Idle", "jog_cancel", "\x85"},
      {"Run", "jog_cancel", "no jog to cancel: the machine runs another move (Run); pause it, or stop it with STOP"},
      {"Alarm", "jog_cancel", "no jog to cancel: the machine is not moving (Alarm)"},
      {"Check", "jog_cancel", "no jog to cancel: the machine is not moving (Check)"},
      {"Sleep", "jog_cancel", "no jog to cancel: the machine is not moving (Sleep)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} in {}", c.command, c.state));
    FakeController f;
    f.run({feed(0, fmt::format("<{}|MPos:0,0,0|FS:0,0>\n", c.state)), nothing_sent()});
    Machine& m = f.machine();
    std::string_view command = c.command;
    if (command.starts_with("pause, ")) {
      ASSERT_TRUE(m.pause_job(PauseMode::HoldSpindleOff));
      EXPECT_EQ(m.flush_output(), "!");
      command.remove_prefix(7);
    }
    std::expected<void, CommandError> done;
    if (command == "unlock") {
      done = m.reset_and_unlock();
    } else if (command == "pause") {
      done = m.pause_job(PauseMode::HoldSpindleOff);
    } else if (command == "resume") {
      done = resume_job(m);
    } else if (command == "~") {
      done = m.send_command_confirmed("~", m.ask_confirmation(ConfirmAction::SpindleCommand).token,
                                      ConfirmAction::SpindleCommand);
    } else {
      done = m.cancel_client_jog();
    }
    EXPECT_EQ(done ? escaped(m.flush_output()) : done.error().text(), escaped(c.expected));
    if (!done) f.run({nothing_sent()});
  }
  // A homing search under way, which GRBL does not report: neither a feed
  // hold nor a jog cancel stops it, and "$X" would run after it.
  FakeController f;
  f.run({feed(0, "<Alarm|MPos:0,0,0|FS:0,0>\n$22=1\n"),
         act([](Machine& m) { ASSERT_TRUE(m.home(std::nullopt)); }),
         sent("$H\n")});
  Machine& m = f.machine();
  EXPECT_EQ(m.cancel_client_jog().error().text(), "no jog to cancel: a homing search is under way; stop it with STOP");
  EXPECT_EQ(m.reset_and_unlock().error().text(),
            "unlock refused: the machine is homing (Home); unlock it once the homing is over");
  ScopedLanguage french("fr");
  EXPECT_EQ(m.cancel_client_jog().error().text(),
            "aucun déplacement à annuler : une prise d'origine est en cours ; arrêtez-la par ARRÊT");
  EXPECT_EQ(m.reset_and_unlock().error().text(),
            "déverrouillage refusé : la machine est en prise d'origine (Home) ; déverrouillez-la une fois la prise "
            "d'origine finie");
  f.run({nothing_sent()});
  FakeController asleep;
  asleep.run({feed(0, "<Sleep|MPos:0,0,0|FS:0,0>\n")});
  ScopedLanguage asleep_french("fr");
  EXPECT_EQ(asleep.machine().cancel_client_jog().error().text(),
            "aucun déplacement à annuler : la machine ne se déplace pas (Sleep)");
  asleep.run({nothing_sent()});
}

TEST(ControllerReset, EndsAJobAsInterrupted) {
  MachineOptions marlin;
  marlin.firmware_family = FirmwareFamily::Marlin;
  FakeController m3;
  m3.run({
      feed(0, idle_at("0,0,0")),
      start("G0 X1\nG0 X2\n"),
      skip_notices(),
      sent("G0 X1\nG0 X2\nG4 P0\n"),
      act([](Machine& m) { m.reset_controller(); }),
      sent("\x18"),
      notice(kNoticeInfo, "job interrupted"),
  });
  EXPECT_FALSE(m3.machine().job());
  EXPECT_EQ(m3.unchecked_events().back(), MachineEvent(event::JobEnded{false}));
  FakeController board(marlin);
  board.machine().reset_controller();
  EXPECT_EQ(board.machine().flush_output().substr(0, 1), "\x19");
}

TEST(WorkZeroCommand, ZeroesTheActiveSystemAndReadsTheOffsetsBack) {
  FakeController c;
  Machine& m = c.machine();
  c.run({
      feed(0, "<Idle|MPos:0,0,0>\n[GC:G0 G55 G17 G21 G90 G94 M5 M9 T0 F0 S0]\n"),
      act([](Machine& m) {
        EXPECT_TRUE(m.set_work_zero({0.0, 12.5, std::nullopt, kActiveWorkSystem}));
      }),
      sent("G21 G94 G10 L20 P2 X0 Y12.5\n$#\n"),
      feed(1, "ok\nok\n"),
      act([](Machine& m) { EXPECT_TRUE(m.set_work_zero_axes(false, false, true, 5)); }),
      sent("G21 G94 G10 L20 P6 Z0\n$#\n"),
  });
  EXPECT_EQ(m.work_zero_set(), (std::array<bool, 3>{true, true, true}));
  EXPECT_EQ(m.set_work_zero({0.0, std::nullopt, std::nullopt, 6}), refused(CommandError::InvalidValue));
  EXPECT_EQ(m.set_work_zero({std::nullopt, std::nullopt, std::nullopt, 0}), refused(CommandError::InvalidValue));
  c.run({feed(2, "<Run|MPos:0,0,0>\n")});
  EXPECT_EQ(m.set_work_zero({0.0, std::nullopt, std::nullopt, 0}),
            std::unexpected(CommandError::not_idle({GrblState::Run, 0})));
}

// One pass of 30 mm at 100 mm/min onto a 19.5 mm plate, then G54's Z zero
// and a 5 mm retract.
ProbeRequest plate_probe() {
  ProbeRequest request;
  request.travel = 30;
  request.feed = 100;
  request.thickness = 19.5;
  request.retract = 5;
  request.zero_work_system = 0;
  return request;
}

TEST(ProbeZ, StartsTheCycleFromTheWorkPosition) {
  FakeController c;
  Machine& m = c.machine();
  const ProbeRequest request = plate_probe();
  c.run({feed(0, "<Idle|MPos:0,0,0>\n")});
  EXPECT_EQ(m.probe_z(request), std::unexpected(CommandError::not_idle(GrblState{})));
  c.run({
      feed(1, "<Idle|MPos:-10,-10,-20|WCO:0,0,-30>\n"),
      act([&](Machine& m) { EXPECT_TRUE(m.probe_z(request)); }),
      sent("G21 G90 G94 G38.2 Z-20 F100\n"),
  });
  ASSERT_TRUE(m.probe_cycle());
  EXPECT_EQ(m.probe_cycle()->request, request);

  for (auto bad : {&ProbeRequest::travel, &ProbeRequest::feed}) {
    ProbeRequest wrong = request;
    wrong.*bad = 0;
    EXPECT_EQ(m.probe_z(wrong), refused(CommandError::InvalidValue));
  }
  ProbeRequest wrong = request;
  wrong.backoff = -1;
  EXPECT_EQ(m.probe_z(wrong), refused(CommandError::InvalidValue));
  wrong = request;
  wrong.slow_feed = 0.0;
  EXPECT_EQ(m.probe_z(wrong), refused(CommandError::InvalidValue));
}

// A job parked by a pause comes back to the numbers of its stop point: a
// work zero moved meanwhile would send it elsewhere, where a board that
// reports no travel cannot have it checked. Each way of moving the zero,
// a command or a line typed or sent by the hub, a tool length offset's
// among them (the job would cut deeper), is refused then with what
// to do, nothing sent; at a program stop, where redoing the zero is the
// way on, each goes (and the resume is checked on it).
TEST(WorkZeroCommand, RefusedWhileAJobIsParkedByAPause) {
  struct Case {
    std::string_view name;
    std::function<std::expected<void, CommandError>(Machine&)> zero;
  };
  const Case kCases[] = {
      {"zero", [](Machine& m) { return m.set_work_zero_axes(false, false, true, kActiveWorkSystem); }},
      {"probe that zeroes", [](Machine& m) { return m.probe_z(plate_probe()); }},
      {"G10 L20", [](Machine& m) { return m.send_command("G10 L20 P1 Z0"); }},
      {"G10 L2", [](Machine& m) { return m.send_command("g10 l2 p1 x5 (vise)"); }},
      {"G92", [](Machine& m) { return m.send_command("G92 X0 Y0"); }},
      {"G92.1", [](Machine& m) { return m.send_hub_line("G92.1"); }},
      {"G43.1", [](Machine& m) { return m.send_command("G43.1 Z-10"); }},
      {"G49", [](Machine& m) { return m.send_command("G49"); }},
  };
  const std::string refusal =
      "the job is paused: moving the work zero now would make it resume elsewhere; abort the job first, or resume it";
  const std::string report = "<Idle|MPos:-10,-10,-40|WCO:-150,-100,-60>\n";
  for (const bool by_pause : {true, false}) {
    for (const auto& k : kCases) {
      SCOPED_TRACE(fmt::format("{}, {}", k.name, by_pause ? "paused" : "at a program stop"));
      FakeController c;
      Machine& m = c.machine();
      homed_machine(c);
      if (by_pause) {
        ASSERT_TRUE(start_job(m, job_beyond_the_receive_buffer()));
        ASSERT_TRUE(m.pause_job(PauseMode::FinishAndRaise));
        run_to_park(m, report);
      } else {
        ASSERT_TRUE(start_and_park(m, "G0 X1\nM0\nG0 X2\n", report));
      }
      ASSERT_TRUE(in_phase<phase::Paused>(m));
      m.flush_output();
      const auto answer = k.zero(m);
      if (by_pause) {
        EXPECT_EQ(answer ? std::string("accepted") : answer.error().text(), refusal);
        EXPECT_EQ(m.flush_output(), "");
      } else {
        EXPECT_TRUE(answer) << answer.error().text();
        EXPECT_NE(m.flush_output(), "");
      }
    }
  }
}

// A command that needs the machine idle is refused as not idle (Jog) from the
// moment a jog line goes until a report shows the jog over: meanwhile the
// reports may still show Idle (read before the jog line, or none since its
// answer, whatever else was answered since), and GRBL would refuse the
// command's lines (error 9 on G-code, error 8 on "$#"). Jogs still go. Seen
// before on the genuine firmware: a zero and a Z probing asked at once after
// a jog were answered as done and their lines refused; and in the random
// days, a homing asked after an unlock answered during a move to a position.
TEST(JogUnderWay, CommandsThatNeedTheMachineIdleWaitForAReportOfItsEnd) {
  const SettingWrite feed_rate[] = {{110, "1000"}};
  struct Case {
    std::string_view command;
    std::function<std::expected<void, CommandError>(Machine&)> run;
    std::string lines;  // sent once a report shows the machine idle
    std::string_view busy = {};  // the refusal's own text, where not "not idle (Jog)"
  };
  const Case cases[] = {
      {"zero", [](Machine& m) { return m.set_work_zero_axes(true, false, false, kActiveWorkSystem); },
       "G21 G94 G10 L20 P1 X0\n$#\n"},
      {"probe_z", [](Machine& m) { return m.probe_z(plate_probe()); }, "G21 G90 G94 G38.2 Z-10 F100\n"},
      {"home", [](Machine& m) { return m.home(std::nullopt); }, "$H\n"},
      {"settings", [&](Machine& m) { return m.write_settings(feed_rate); }, "$110=1000\n$$\n"},
      {"go_to",
       [](Machine& m) -> std::expected<void, CommandError> {
         if (auto plan = m.go_to_position({-50.0, std::nullopt, std::nullopt}, true, 1500, 500); !plan) {
           return std::unexpected(plan.error());
         }
         return {};
       },
       "$J=G53 G21 Z-1 F500\n$J=G53 G21 X-50 F1500\n", "machine busy: wait until it is idle"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.command);
    FakeController c;
    homed_machine(c);
    const auto jogging = [&k](Where where = Where::current()) {
      return act(
          [&k](Machine& m) {
            const auto answer = k.run(m);
            if (k.busy.empty()) {
              EXPECT_EQ(answer, std::unexpected(CommandError::not_idle({GrblState::Jog, 0})));
            } else {
              EXPECT_EQ(answer ? std::string() : answer.error().text(), k.busy);
            }
          },
          where);
    };
    c.run({
        act([](Machine& m) { ASSERT_TRUE(m.jog_step({5, 0, 0, 1000})); }),
        skip_notices(),
        sent("$J=G91 G21 X5 F1000\n"),
        jogging(),
        feed(1, "<Idle|MPos:-10,-10,-40|FS:0,0>\n"),
        jogging(),
        act([](Machine& m) { EXPECT_TRUE(m.jog_step({1, 0, 0, 1000})); }),
        skip_notices(),
        sent("$J=G91 G21 X1 F1000\n"),
        feed(2, "ok\nok\n"),
        jogging(),
        // Another line answered before any report (GRBL's unlock does
        // nothing outside an alarm) leaves the jog running.
        act([](Machine& m) { EXPECT_TRUE(m.reset_and_unlock()); }),
        skip_notices(),
        sent("$X\n"),
        feed(3, "ok\n"),
        jogging(),
        feed(4, "<Jog|MPos:-8,-10,-40|FS:1000,0>\n"),
        jogging(),
        feed(5, "<Idle|MPos:-4,-10,-40|FS:0,0>\n"),
        act([&k](Machine& m) { EXPECT_TRUE(k.run(m)); }),
        skip_notices(),
        sent(k.lines),
    });
  }
}

// Nothing stays refused once the jog is over, whether a report shows it or
// not: a jog the controller refuses runs nothing (though one accepted
// before it still runs), and a controller that restarts, on its own or by
// a STOP, runs no jog; a cancelled jog is over once a report shows the
// machine at rest.
TEST(JogUnderWay, EndsWithTheJog) {
  struct Case {
    std::string_view end;
    std::vector<Step> still_jogging;  // after the jog line has gone
    std::vector<Step> over;
  };
  const Case cases[] = {
      {"refused", {}, {feed(1, "error:15\n")}},
      {"refused after one accepted",
       {act([](Machine& m) { ASSERT_TRUE(m.jog_step({1, 0, 0, 1000})); }), sent("$J=G91 G21 X1 F1000\n"),
        feed(1, "ok\nerror:15\n")},
       {feed(2, "<Idle|MPos:-5,-10,-40|FS:0,0>\n")}},
      {"cancelled",
       {act([](Machine& m) { ASSERT_TRUE(m.cancel_client_jog()); }), sent("\x85"), feed(1, "ok\n"), sent("\x85"),
        feed(2, "<Jog|MPos:-9,-10,-40|FS:1000,0>\n"), sent("\x85")},
       {feed(3, "<Idle|MPos:-8,-10,-40|FS:0,0>\n")}},
      {"restarted", {feed(1, "ok\n")}, {feed(2, "Grbl 1.1h ['$' for help]\n"), sent("$I\n$$\n$#\n$G\n")}},
      {"STOP",
       {feed(1, "ok\n")},
       {act([](Machine& m) { m.emergency_stop(); }), sent("\x18"), feed(2, "Grbl 1.1h ['$' for help]\n"),
        sent("$I\n$$\n$#\n$G\nM5\nM9\n")}},
  };
  const auto zero = [](Machine& m) { return m.set_work_zero_axes(true, false, false, kActiveWorkSystem); };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.end);
    FakeController c;
    homed_machine(c);
    c.run({act([](Machine& m) { ASSERT_TRUE(m.jog_step({5, 0, 0, 1000})); }), skip_notices(),
           sent("$J=G91 G21 X5 F1000\n")});
    c.run(k.still_jogging);
    EXPECT_EQ(zero(c.machine()), std::unexpected(CommandError::not_idle({GrblState::Jog, 0})));
    c.run(k.over);
    c.run({skip_notices(), act([&](Machine& m) { EXPECT_TRUE(zero(m)); }), sent("G21 G94 G10 L20 P1 X0\n$#\n")});
  }
}

TEST(GoToCommand, TheWorkedExampleLineForLine) {
  FakeController c;
  homed_machine(c);
  std::optional<go_to::GoToPlan> plan;
  c.run({
      act([&](Machine& m) {
        auto planned = m.go_to_position({0.0, 0.0, 5.0}, false, 1500, 500);
        ASSERT_TRUE(planned) << planned.error().text();
        plan = *planned;
      }),
      sent("$J=G53 G21 Z-1 F500\n$J=G53 G21 X-150 Y-100 F1500\n$J=G53 G21 Z-55 F500\n"),
  });
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->destination, (Axes{-150, -100, -55}));
}

TEST(GoToCommand, RefusalsReachTheCallerAsTexts) {
  FakeController c;
  Machine& m = c.machine();
  homed_machine(c);
  const auto text_of = [&](const go_to::GoToTarget& target, double feed, bool machine_coordinates = false) {
    const auto plan = m.go_to_position(target, machine_coordinates, feed, 500);
    EXPECT_FALSE(plan);
    if (plan) return std::string();
    EXPECT_EQ(plan.error().kind, CommandError::Text);
    return plan.error().text();
  };
  EXPECT_EQ(text_of({}, -1), "no coordinate entered");
  EXPECT_EQ(text_of({-10.0, std::nullopt, std::nullopt}, 1500, true), "the tool is already at this position");
  EXPECT_EQ(text_of({200.0, std::nullopt, std::nullopt}, 1500),
            "X outside the machine travel: 50 mm in machine coordinates, allowed from -300 to 0");
  c.run({
      act([](Machine& m) {
        EXPECT_TRUE(m.go_to_position({std::nullopt, std::nullopt, -30.0}, true, 1500, 400));
      }),
      sent("$J=G53 G21 Z-30 F400\n"),
  });
  m.reset_controller();
  EXPECT_EQ(m.go_to_position({0.0, 0.0, 0.0}, false, 1500, 500), refused(CommandError::Restarting));
}

TEST(GoToCommand, MovesIntoAZoneAreRefusedAndAcceptedOnesAreRemembered) {
  MachineOptions options;
  options.zones = {zone_at_x(-100)};
  FakeController c(options);
  Machine& m = c.machine();
  homed_machine(c);
  const auto into = m.go_to_position({-95.0, -50.0, std::nullopt}, true, 1500, 500);
  ASSERT_FALSE(into);
  EXPECT_TRUE(into.error().message.starts_with("No-go zone “Vice” (machine)")) << into.error().message;
  c.run({nothing_sent()});
  ASSERT_TRUE(m.go_to_position({-50.0, -50.0, std::nullopt}, true, 1500, 500));
  EXPECT_EQ(m.expected_position(), (Axes{-50, -50, -1}));
}

TEST(PositionContext, KnowsTheWorkOffsetOnlyWhileItHolds) {
  FakeController c;
  Machine& m = c.machine();
  c.run({feed(0, "[OPT:VNMH,15,128]\n$22=1\n$27=2.5\n$130=300\n$131=200\n$132=80\n<Idle|MPos:-1,-2,-3|WCO:1,2,3>\n")});
  PositionContext context = m.position_context();
  EXPECT_EQ(context.machine_position, (Axes{-1, -2, -3}));
  EXPECT_EQ(context.work_offset, (Axes{1, 2, 3}));
  EXPECT_EQ(context.travel, (Axes{300, 200, 80}));
  EXPECT_EQ(context.homing_pull_off, 2.5);
  EXPECT_EQ(context.state, (GrblState{GrblState::Idle, 0}));
  EXPECT_TRUE(context.homing_enabled);
  EXPECT_FALSE(context.homed);
  // A sent offset change makes the reported one stale until the next WCO.
  ASSERT_TRUE(m.send_command("G10 L20 P1 X0"));
  c.run({sent("G10 L20 P1 X0\n$#\n")});
  EXPECT_FALSE(m.position_context().work_offset);
  c.run({feed(1, "ok\nok\n<Idle|MPos:-1,-2,-3|WCO:-1,0,0>\n")});
  EXPECT_EQ(m.position_context().work_offset, (Axes{-1, 0, 0}));
}

// A controller left in inches (a finished inch job is enough) must not read
// the driver's own lines in inches: a probe would travel 25.4 times too far
// at 25 times the feed. Every line that a command makes up and that carries
// a length selects millimetres itself; and the controller is left in the
// units it was in: outside a job by a "G20" after the lines when it was in
// inches, within one by the job's own modes when it resumes. It was in
// inches only by the lines it accepted: a refused line that selects inches
// leaves it in millimetres. A user's lines that follow (a macro that
// selects its own units on a line of its own) go as written, with nothing
// between them. The same holds of the feed mode, and of the distance mode,
// which every line that moves states itself.
TEST(MadeUpLines, SelectMillimetresOnAControllerLeftInInches) {
  // One measurement of the reference tool on the sensor at (-100, -100).
  const std::vector<std::string> measuring = {"G21 G94 G53 G0 Z-1", "G21 G91 G94 G38.2 Z-15 F100"};
  const auto measure_reference = [measuring](Machine& m) {
    ASSERT_TRUE(m.measure_tool_length(measuring, false));
    m.flush_output();
    m.feed_bytes("ok\n[PRB:-100.000,-100.000,-50.000:1]\nok\nok\nok\nok\n", 10);
    m.flush_output();
  };
  struct Case {
    std::string_view name;
    std::function<void(Machine&)> run;
    bool job = false;  // no user line goes while it runs
  };
  const Case cases[] = {
      {"step jog",
       [](Machine& m) {
         ASSERT_TRUE(m.jog_step({1, 0, 0, 100}));
       }},
      {"continuous jog", [](Machine& m) { ASSERT_TRUE(m.jog_continuous(0, true, 500)); }},
      {"work zero",
       [](Machine& m) {
         ASSERT_TRUE(m.set_work_zero({0.0, 0.0, 0.0, kActiveWorkSystem}));
       }},
      {"probing, two passes and the zero",
       [](Machine& m) {
         ProbeRequest request = plate_probe();
         request.slow_feed = 20;
         request.backoff = 2;
         ASSERT_TRUE(m.probe_z(request));
         m.flush_output();
         m.feed_bytes("[PRB:-10.000,-10.000,-50.000:1]\nok\nok\n", 10);
         m.flush_output();
         m.feed_bytes("ok\n[PRB:-10.000,-10.000,-50.100:1]\nok\n", 11);
         ASSERT_FALSE(m.probe_cycle());
         ASSERT_TRUE(m.work_zero_set()[2]);
       }},
      {"go-to",
       [](Machine& m) {
         ASSERT_TRUE(m.go_to_position({0.0, 0.0, 5.0}, false, 1500, 500));
       }},
      {"parking and resuming",
       [](Machine& m) {
         // An inch job, parked at its tool change: 0.1 inch is 2.54 mm.
         ASSERT_TRUE(start_and_park(m, "M3 S10000\nG1 Z-0.1 F4\nG1 X0.1\nT2 M6\nG1 X0.2\nM5\n",
                                    "<Idle|MPos:-147.46,-100,-62.54|WCO:-150,-100,-60>\n"));
         m.flush_output();
         m.feed_bytes("<Idle|MPos:-140,-90,-10|WCO:-150,-100,-60>\n", 20);  // moved away meanwhile
         ASSERT_TRUE(resume_job(m));
       },
       true},
      {"tool setter",
       [&](Machine& m) {
         measure_reference(m);
         ASSERT_TRUE(m.measure_tool_length(measuring, true));
         m.flush_output();
         m.feed_bytes("ok\n[PRB:-100.000,-100.000,-48.000:1]\nok\n", 11);
         ASSERT_EQ(m.tool_setter().last_line, "G21 G94 G43.1 Z2");
       }},
      {"tool table entry",
       [](Machine& m) {
         m.feed_bytes("[T:1|0,0,-12.5|0]\n", 9);
         ASSERT_TRUE(m.set_tool_table_entry(1, -3));
       }},
      {"tool table measurement",
       [&](Machine& m) {
         m.feed_bytes("[T:2|0,0,0|0]\n", 9);
         measure_reference(m);
         ASSERT_TRUE(m.measure_tool_for_table(measuring, 2));
         m.flush_output();
         m.feed_bytes("ok\n[PRB:-100.000,-100.000,-48.000:1]\nok\n", 11);
         ASSERT_EQ(m.tool_table(), (std::vector<std::pair<std::uint32_t, double>>{{2, 2}}));
       }},
      {"a line of the station", [](Machine& m) { ASSERT_TRUE(m.send_hub_line("G21 G94 G53 G0 Z-1")); }},
  };
  // What the user did before the command, and the lines the user sends
  // right after it.
  struct Order {
    std::string_view name;
    std::vector<Step> before;
    bool inches;  // the controller's units then
    std::vector<std::string> after;
    bool inches_at_end;
    bool inverse_time = false;  // the controller's feed mode then, and at the end
    bool incremental = false;   // the controller's distance mode then, and at the end
  };
  const std::vector<Step> left_in_inches = {
      act([](Machine& m) { ASSERT_TRUE(m.send_command("G20")); }),
      sent("G20\n"),
      feed(1, "ok\n[GC:G0 G54 G17 G20 G90 G94 M5 M9 T0 F0 S0]\n"),
  };
  const Order orders[] = {
      {"left in inches", left_in_inches, true, {}, true},
      {"a refused line that selects inches",
       {
           act([](Machine& m) { ASSERT_TRUE(m.send_command("G20 G1 X1")); }),
           sent("G20 G1 X1\n"),
           feed(1, "error:22\n"),
       },
       false,
       {},
       false},
      {"left in inches, then a macro that selects millimetres on a line of its own",
       left_in_inches,
       true,
       {"G21", "G91 G0 X5", "G90"},
       false},
      // Seen before: a probe's F100 read as an inverse time, and the
      // controller left in G94 for the user's next lines.
      {"left in inverse time",
       {
           act([](Machine& m) { ASSERT_TRUE(m.send_command("G93")); }),
           sent("G93\n"),
           feed(1, "ok\n[GC:G0 G54 G17 G21 G90 G93 M5 M9 T0 F0 S0]\n"),
       },
       false,
       {},
       false,
       true},
      // Seen before on the genuine firmware: "$G" showed G90 after a Z
      // probing, and the user's next "G0 Z5" went to work Z 5.
      {"left in incremental distance",
       {
           act([](Machine& m) { ASSERT_TRUE(m.send_command("G91")); }),
           sent("G91\n"),
           feed(1, "ok\n[GC:G0 G54 G17 G21 G91 G94 M5 M9 T0 F0 S0]\n"),
       },
       false,
       {},
       false,
       false,
       true},
      {"left in inches and incremental distance",
       {
           act([](Machine& m) { ASSERT_TRUE(m.send_command("G20 G91")); }),
           sent("G20 G91\n"),
           feed(1, "ok\n"),
       },
       true,
       {},
       true,
       false,
       true},
  };
  for (const Order& order : orders) {
    for (const auto& k : cases) {
      // A job's lines, whose modes are the job's own.
      if (k.job && (!order.after.empty() || order.inverse_time || order.incremental)) continue;
      SCOPED_TRACE(std::string(order.name) + ": " + std::string(k.name));
      MachineOptions options;
      options.length_compensation = LengthCompensationMode::DynamicOffset;
      options.tool_setter_position = {-100, -100};
      FakeController c(options);
      Machine& m = c.machine();
      homed_machine(c);
      c.run(order.before);
      ASSERT_EQ(m.controller_inches(), order.inches);
      ASSERT_EQ(m.controller_inverse_time(), order.inverse_time);
      ASSERT_EQ(m.controller_incremental(), order.incremental);
      const std::uint64_t seen = m.notices().emitted();

      k.run(m);
      for (const auto& line : order.after) ASSERT_TRUE(m.send_command(line));
      // The controller accepts every line.
      for (int turn = 0; turn < 20 && !(m.in_flight().empty() && m.pending().empty()); ++turn) {
        m.flush_output();
        std::string answers;
        for (std::size_t i = 0; i < m.in_flight().size(); ++i) answers += "ok\n";
        m.feed_bytes(answers, 30 + turn);
      }
      ASSERT_TRUE(m.pending().empty());

      std::vector<std::string> lines;
      for (const Notice& notice : m.notices_since(seen).first) {
        if (notice.level == kNoticeSent) lines.push_back(notice.text);
      }
      // The user's lines come last, together and as written.
      ASSERT_GE(lines.size(), order.after.size());
      const auto own = lines.end() - static_cast<std::ptrdiff_t>(order.after.size());
      EXPECT_EQ(std::vector<std::string>(own, lines.end()), order.after);
      std::size_t lengths = 0;
      for (auto line = lines.begin(); line != own; ++line) {
        EXPECT_FALSE(length_without_millimetres(*line)) << *line;
        if (line->find_first_of("XYZ") != std::string::npos) ++lengths;
      }
      EXPECT_GT(lengths, 0u) << "no line with a length was made";
      UnitAudit audit(order.inches);
      for (const auto& line : lines) audit.line(line);
      EXPECT_EQ(audit.read_in_inches(), std::vector<std::string>{});
      EXPECT_EQ(audit.inches(), order.inches_at_end) << "the controller is left in the wrong units";
      EXPECT_EQ(m.controller_inches(), order.inches_at_end) << "the driver lost track of the units";
      FeedModeAudit feeds(order.inverse_time);
      for (const auto& line : lines) feeds.line(line);
      EXPECT_EQ(feeds.read_in_inverse_time(), std::vector<std::string>{});
      EXPECT_EQ(feeds.inverse_time(), order.inverse_time) << "the controller is left in the wrong feed mode";
      EXPECT_EQ(m.controller_inverse_time(), order.inverse_time) << "the driver lost track of the feed mode";
      DistanceAudit distances(order.incremental);
      for (const auto& line : lines) distances.line(line);
      if (!k.job) {
        EXPECT_EQ(distances.unstated(), std::vector<std::string>{});
      }
      EXPECT_EQ(distances.incremental(), order.incremental) << "the controller is left in the wrong distance mode";
      EXPECT_EQ(m.controller_incremental(), order.incremental) << "the driver lost track of the distance mode";
    }
  }
}

// A line the hub makes up goes in millimetres, and is checked so, even one
// that selects no units itself: on a controller left in inches it gets
// "G21" first and "G20" after. Before, the travel check read it in inches
// ("Z outside the machine travel: -1778 mm") while the hub meant
// millimetres.
TEST(MadeUpLines, ALineThatSelectsNoUnitsGoesAndIsCheckedInMillimetres) {
  FakeController c;
  Machine& m = c.machine();
  homed_machine(c);
  c.run({
      act([](Machine& m) { ASSERT_TRUE(m.send_command("G20")); }),
      sent("G20\n"),
      feed(1, "ok\n[GC:G0 G54 G17 G20 G90 G94 M5 M9 T0 F0 S0]\n"),
  });
  ASSERT_TRUE(m.controller_inches());
  const std::string within[] = {"G53 G0 Z-70"};
  EXPECT_EQ(m.travel_refusal(within), std::nullopt);
  const std::string probe[] = {"G38.2 Z-15 F100"};  // 20 mm above the work zero: down to machine Z -75
  EXPECT_EQ(m.travel_refusal(probe), std::nullopt);
  const std::string beyond[] = {"G53 G0 Z-90"};
  EXPECT_EQ(m.travel_refusal(beyond),
            "Z outside the machine travel: -90 mm in machine coordinates, allowed from -80 to -1");
  c.run({
      act([](Machine& m) { ASSERT_TRUE(m.send_hub_line("G53 G0 Z-70")); }),
      skip_notices(),
      sent("G21\nG53 G0 Z-70\nG20\n"),
      feed(2, "ok\nok\nok\n"),
      nothing_sent(),
  });
  EXPECT_TRUE(m.controller_inches());
}

// Whether the controller is in inches before the driver's own lines is
// known only once the lines before them that select units are answered:
// the lines wait for that answer, and the "G20" after them goes only when
// the controller took the inches.
TEST(MadeUpLines, WaitForTheAnswerOfALineThatSelectsUnits) {
  struct Case {
    std::string_view answer;
    std::string_view then_sent;
  };
  const Case cases[] = {
      {"error:22\n", "G21 G94 G10 L20 P1 X0\n$#\n"},
      {"ok\n", "G21 G94 G10 L20 P1 X0\nG20\n$#\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.answer);
    FakeController c;
    homed_machine(c);
    c.run({
        act([](Machine& m) {
          ASSERT_TRUE(m.send_command("G20 G1 X1"));
          ASSERT_TRUE(m.set_work_zero({0.0, std::nullopt, std::nullopt, kActiveWorkSystem}));
        }),
        sent("G20 G1 X1\n"),
        feed(1, std::string(k.answer)),
        sent(std::string(k.then_sent)),
    });
  }
}

}  // namespace
}  // namespace vemro::machine
