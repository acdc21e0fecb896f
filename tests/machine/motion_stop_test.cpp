// A motion that no job owns, stopped as a job's controlled stop is: a feed
// hold, then a controller reset once the machine stands still, so that a
// probing move on its way stops without an alarm and keeps the position.
#include "machine/motion_stop.hpp"

#include <string>

#include <gtest/gtest.h>

#include "machine/job_harness.hpp"
#include "machine/machine.hpp"
#include "machine/machine_harness.hpp"

namespace vemro::machine {
namespace {

using namespace testing;

TEST(MotionStop, AFeedHoldThenAResetOnceTheMachineStandsStill) {
  FakeController c;
  c.run({
      open_at(0),
      sent("?"),
      feed(0, idle_at("0,0,10")),
      // Nothing was sent since a report showed the machine idle.
      act([](Machine& m) { EXPECT_FALSE(m.stop_motion()); }),
      nothing_sent(),
      act([](Machine& m) {
        ASSERT_TRUE(m.send_command("G20"));
        ASSERT_TRUE(m.send_hub_line("G21 G38.2 Z-10 F100"));
      }),
      // The probing line waits until the controller has taken the inches.
      sent("G20\n"),
      feed(10, "ok\n"),
      sent("G21 G38.2 Z-10 F100\nG20\n"),
      skip_notices(),
      act([](Machine& m) { EXPECT_TRUE(m.stop_motion()); }),
      sent("!"),
      notice(kNoticeInfo, "stopping the motion: feed hold, then reset"),
      // Asked again while it stops: nothing more.
      act([](Machine& m) { EXPECT_TRUE(m.stop_motion()); }),
      nothing_sent(),
      feed(20, "<Hold:1|MPos:0,0,8|WCO:0,0,0>\n"),
      nothing_sent(),
      feed(30, "<Hold:0|MPos:0,0,8|WCO:0,0,0>\n"),
      sent("\x18"),
      feed(40, "Grbl 1.1h ['$' for help]\n"),
      skip_notices(),
      // The controller was in inches before the reset took them away.
      sent("$I\n$$\n$#\n$G\nG20\n"),
  });
}

// A stop that never sees the machine stand still resets it anyway, and
// the reset of a machine still moving leaves it in alarm, where GRBL
// refuses G-code lines: the inches and the inverse time the reset took away
// are not sent again, and the driver knows the controller in millimetres
// and feed per minute. (The G20 sent before went on the error, and put a
// controller that the driver believed in inches into inches after the next
// work zero.)
TEST(MotionStop, AStopThatNeverReachesAStandstillIsForced) {
  MachineOptions options;
  options.silent_link_ms = 1'000'000;
  FakeController c(options);
  c.run({
      open_at(0),
      sent("?"),
      feed(0, idle_at("0,0,10")),
      act([](Machine& m) { ASSERT_TRUE(m.send_command("G20 G93")); }),
      sent("G20 G93\n"),
      feed(1, "ok\n"),
      act([](Machine& m) { ASSERT_TRUE(m.send_hub_line("G21 G94 G0 X100")); }),
      sent("G21 G94 G0 X100\nG20 G93\n"),
      feed(1, "ok\nok\n<Run|MPos:1,0,10|WCO:0,0,0>\n"),
      act([](Machine& m) { EXPECT_TRUE(m.stop_motion()); }),
      sent("!"),
      tick(10000),
      sent("?$I\n$$\n$#\n$G\n"),
      tick(10002),
      sent("\x18"),
      skip_notices(),
      feed(10003, "ALARM:3\n"),
      skip_notices(),
      feed(10004, "Grbl 1.1h ['$' for help]\n"),
      notice(kNoticeInfo, "Grbl 1.1h ['$' for help]"),
      notice(kNoticeInfo,
             "the reset put the controller back in millimetres; in alarm it would refuse G20: send G20 after "
             "unlocking if you work in inches"),
      notice(kNoticeInfo,
             "the reset put the controller back in feed per minute (G94); in alarm it would refuse G93: send G93 "
             "after unlocking if you work in inverse time"),
      sent("$I\n$$\n$#\n$G\n"),
      act([](Machine& m) {
        EXPECT_FALSE(m.controller_inches());
        EXPECT_FALSE(m.controller_inverse_time());
      }),
      feed(10005, "[MSG:'$H'|'$X' to unlock]\nok\nok\nok\n[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]\nok\n"),
      act([](Machine& m) { ASSERT_TRUE(m.reset_and_unlock()); }),
      sent("$X\n"),
      feed(10006, "[MSG:Caution: Unlocked]\nok\n" + idle_at("1,0,10")),
      act([](Machine& m) {
        ASSERT_TRUE(m.set_work_zero({0.0, std::nullopt, std::nullopt, kActiveWorkSystem}));
      }),
      sent("G21 G94 G10 L20 P1 X0\n$#\n"),
  });
}

// The inverse time a user left on (G93) is put back after the stop's reset
// as the inches are, on one line.
TEST(MotionStop, TheResetGivesBackTheInverseTimeAsTheInches) {
  FakeController c;
  c.run({
      open_at(0),
      sent("?"),
      feed(0, idle_at("0,0,10")),
      act([](Machine& m) {
        ASSERT_TRUE(m.send_command("G20 G93"));
        ASSERT_TRUE(m.send_hub_line("G21 G94 G38.2 Z-10 F100"));
      }),
      sent("G20 G93\n"),
      feed(10, "ok\n"),
      sent("G21 G94 G38.2 Z-10 F100\nG20 G93\n"),
      skip_notices(),
      act([](Machine& m) { EXPECT_TRUE(m.stop_motion()); }),
      sent("!"),
      skip_notices(),
      feed(30, "<Hold:0|MPos:0,0,8|WCO:0,0,0>\n"),
      sent("\x18"),
      feed(40, "Grbl 1.1h ['$' for help]\n"),
      skip_notices(),
      sent("$I\n$$\n$#\n$G\nG20 G93\n"),
      feed(50, "ok\nok\nok\n[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]\nok\nok\n"),
      act([](Machine& m) {
        EXPECT_TRUE(m.controller_inches());
        EXPECT_TRUE(m.controller_inverse_time());
      }),
  });
}

// A running job has its own stop; a controller restarting has nothing more
// to stop.
TEST(MotionStop, NotForAJobNorARestart) {
  FakeController c;
  c.run({
      feed(0, idle_at("0,0,10")),
      start("X1\nX2\n"),
      skip_notices(),
      act([](Machine& m) { EXPECT_FALSE(m.stop_motion()); }),
      sent("X1\nX2\nG4 P0\n"),
  });
  FakeController restarting;
  restarting.run({
      feed(0, idle_at("0,0,10")),
      act([](Machine& m) {
        m.reset_controller();
        EXPECT_FALSE(m.stop_motion());
      }),
      sent("\x18"),
  });
}

}  // namespace
}  // namespace vemro::machine
