// The answers a controller never gives: a line owed while the controller
// stands still is dropped after a couple of seconds, and what waited on it
// ends; a line owed while the machine moves is waited for.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "machine/answer_watch.hpp"
#include "machine/job_harness.hpp"
#include "machine/machine.hpp"
#include "machine/machine_harness.hpp"

namespace vemro::machine {
namespace {

using namespace testing;

constexpr std::string_view kIdle = "<Idle|MPos:-10,-10,-40|WCO:-150,-100,-60>\n";

// Homed, idle at (-10, -10, -40), the console's "G20 G1 X1" in flight
// and a work zero waiting to know whether to give the inches back.
void zero_behind_an_unanswered_g20(FakeController& c) {
  c.run({feed(0, "$22=1\n$130=300\n$131=200\n$132=80\n")});
  home(c.machine(), kIdle);
  c.run({
      skip_notices(),
      raised(event::Homed{}),
      sent(""),
      act([](Machine& m) {
        ASSERT_TRUE(m.send_command("G20 G1 X1"));
        ASSERT_TRUE(m.set_work_zero({0.0, std::nullopt, std::nullopt, kActiveWorkSystem}));
      }),
      sent("G20 G1 X1\n"),
      skip_notices(),
  });
}

TEST(LostAnswers, AnAnswerOwedWhileTheControllerStandsStillIsDropped) {
  for (const std::string_view still : {"Idle", "Alarm"}) {
    SCOPED_TRACE(still);
    FakeController c;
    zero_behind_an_unanswered_g20(c);
    std::string report = "<";
    report.append(still).append("|MPos:-10,-10,-40>\n");
    c.run({
        feed(1000, report),
        feed(3000, report),
        nothing_sent(),
        no_events(),
        feed(3001, report),
        notice(kNoticeWarning, "the controller never answered the line “G20 G1 X1”: its answer is no longer awaited"),
        notice(kNoticeWarning,
               "line “G21 G94 G10 L20 P1 X0” not sent: the controller never answered the line “G20 G1 X1”"),
        notice(kNoticeWarning, "line “$#” not sent: the controller never answered the line “G20 G1 X1”"),
        notice(kNoticeWarning,
               "controller reset while it stands still: it will run none of the lines whose answer the hub no "
               "longer awaits"),
        raised(event::Error{"the controller never answered the line “G20 G1 X1”", std::string("G20 G1 X1"), false, 0,
                            0}),
        // The controller may still hold the line: it is reset, and nothing
        // that waited goes.
        sent("\x18"),
        act([](Machine& m) {
          EXPECT_TRUE(m.pending().empty());
          EXPECT_TRUE(m.in_flight().empty());
        }),
        // Back, it is asked what it is again, and runs what it is sent.
        feed(3100, "\r\nGrbl 1.1h ['$' for help]\r\n"),
        skip_notices(),
        sent("$I\n$$\n$#\n$G\n"),
    });
  }
}

TEST(LostAnswers, InFrench) {
  FakeController c;
  ScopedLanguage french("fr");
  zero_behind_an_unanswered_g20(c);
  c.run({
      feed(1000, std::string(kIdle)),
      feed(3001, std::string(kIdle)),
      notice(kNoticeWarning,
             "le contrôleur n'a jamais répondu à la ligne « G20 G1 X1 » : sa réponse n'est plus attendue"),
      notice(kNoticeWarning,
             "ligne « G21 G94 G10 L20 P1 X0 » non envoyée : le contrôleur n'a jamais répondu à la ligne « G20 G1 X1 »"),
  });
}

// A line's answer may come long after it while the machine moves: the
// watch counts only the time the controller stands still with nothing
// sent or answered.
TEST(LostAnswers, AnAnswerLateWhileTheMachineMovesIsWaitedFor) {
  FakeController c;
  zero_behind_an_unanswered_g20(c);
  c.run({
      feed(1000, std::string(kIdle)),
      feed(2000, "<Run|MPos:-10,-10,-40>\n"),
      feed(60000, "<Run|MPos:-9,-10,-40>\n"),
      feed(61000, std::string(kIdle)),
      feed(63000, std::string(kIdle)),
      no_events(),
      feed(63001, "ok\n"),
      sent("G21 G94 G10 L20 P1 X0\nG20\n$#\n"),
      // An answer shows the controller at work: the watch starts again.
      feed(63500, std::string(kIdle)),
      feed(65400, std::string(kIdle)),
      no_events(),
      feed(65600, "ok\nok\nok\n"),
      feed(70000, std::string(kIdle)),
      no_events(),
  });
}

// A controller may hold the answer of a spindle or coolant start, or of a
// tool change, while it reports Idle: a spin-up delay (2 to 5 s is common
// for a VFD spindle) or a tool change of its own. Such a line has 30 s of
// its own before its answer is given up, and the lines behind it wait.
// Before, it was given up after 2 s, with the lines behind it.
TEST(LostAnswers, ASpindleOrCoolantStartHasItsOwnTime) {
  EXPECT_EQ(AnswerWatch::own_wait_ms("M3 S1000"), 30000u);
  EXPECT_EQ(AnswerWatch::own_wait_ms("m4s12000"), 30000u);
  EXPECT_EQ(AnswerWatch::own_wait_ms("M7"), 30000u);
  EXPECT_EQ(AnswerWatch::own_wait_ms("M8 (flood)"), 30000u);
  EXPECT_EQ(AnswerWatch::own_wait_ms("T2 M6"), 30000u);
  EXPECT_EQ(AnswerWatch::own_wait_ms("M3 S1000 G4 P2"), 32000u);
  EXPECT_EQ(AnswerWatch::own_wait_ms("M5"), 0u);
  EXPECT_EQ(AnswerWatch::own_wait_ms("M9"), 0u);

  FakeController c;
  c.run(opened_and_read(idle_at("0,0,10")));
  c.run({
      queue("M3 S1000"),
      queue("G0 X1"),
      skip_notices(),
      sent("M3 S1000\nG0 X1\n"),
      feed(1000, idle_at("0,0,10")),
      feed(5000, idle_at("0,0,10")),
      feed(32999, idle_at("0,0,10")),
      no_events(),
      nothing_sent(),
      // Spun up: both answer.
      feed(33000, "ok\nok\n" + idle_at("0,0,10")),
      no_events(),
      act([](Machine& m) { EXPECT_TRUE(m.in_flight().empty()); }),
      // One that never answers is given up once its own time is over too.
      queue("M8"),
      skip_notices(),
      sent("M8\n"),
      feed(34000, idle_at("0,0,10")),
      feed(66000, idle_at("0,0,10")),
      no_events(),
      feed(66001, idle_at("0,0,10")),
      skip_notices(),
      raised(event::Error{"the controller never answered the line “M8”", std::string("M8"), false, 0, 0}),
      sent("\x18"),
  });
}

TEST(LostAnswers, ADwellHasItsOwnTime) {
  EXPECT_EQ(AnswerWatch::own_wait_ms("G1 X1"), 0u);
  EXPECT_EQ(AnswerWatch::own_wait_ms("G4 P2.5"), 2500u);
  EXPECT_EQ(AnswerWatch::own_wait_ms("g4p0 (marker)"), 0u);
  EXPECT_EQ(AnswerWatch::own_wait_ms("M109 S200"), std::nullopt);

  FakeController c;
  zero_behind_an_unanswered_g20(c);
  c.run({
      feed(1000, "ok\n"),
      sent("G21 G94 G10 L20 P1 X0\nG20\n$#\n"),
      feed(1001, "ok\nok\nok\n"),
      act([](Machine& m) { ASSERT_TRUE(m.send_command("G4 P10")); }),
      sent("G4 P10\n"),
      feed(1100, std::string(kIdle)),
      feed(13000, std::string(kIdle)),
      no_events(),
      feed(13101, std::string(kIdle)),
      skip_notices(),
      raised(event::Error{"the controller never answered the line “G4 P10”", std::string("G4 P10"), false, 0, 0}),
  });
}

// A job whose line is never answered cannot go on: it ends as failed, and
// the error names its line.
TEST(LostAnswers, AJobWhoseLineIsNeverAnsweredFails) {
  FakeController c;
  c.run(opened_and_read(idle_at("0,0,10")));
  c.run({
      start("G4 P0\nX1\n"),
      skip_notices(),
      sent("G4 P0\nX1\nG4 P0\n"),
      feed(1600, "ok\n" + idle_at("0,0,10")),
      feed(3600, idle_at("0,0,10")),
      raised(event::JobStarted{2}),
      no_events(),
      feed(3601, idle_at("0,0,10")),
      notice(kNoticeWarning, "the controller never answered job line 2 “X1”: its answer is no longer awaited"),
      notice(kNoticeWarning, "the controller never answered the line “G4 P0”: its answer is no longer awaited"),
      notice(kNoticeWarning,
             "controller reset while it stands still: it will run none of the lines whose answer the hub no "
             "longer awaits"),
      raised(event::Error{"the controller never answered job line 2 “X1”", std::string("X1"), true, 2, 0}),
      raised(event::Error{"the controller never answered the line “G4 P0”", std::string("G4 P0"), false, 0, 0}),
      notice(kNoticeInfo, "job interrupted"),
      raised(event::JobEnded{false}),
      // The reset goes before anything else.
      sent("\x18"),
      act([](Machine& m) {
        EXPECT_FALSE(m.job());
        EXPECT_TRUE(m.in_flight().empty());
      }),
  });
}

}  // namespace
}  // namespace vemro::machine
