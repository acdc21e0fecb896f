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
      sent("G20\nG21 G38.2 Z-10 F100\nG20\n"),
      feed(10, "ok\n"),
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

TEST(MotionStop, AStopThatNeverReachesAStandstillIsForced) {
  MachineOptions options;
  options.silent_link_ms = 1'000'000;
  FakeController c(options);
  c.run({
      open_at(0),
      sent("?"),
      feed(0, idle_at("0,0,10")),
      act([](Machine& m) { ASSERT_TRUE(m.send_hub_line("G21 G0 X100")); }),
      sent("G21 G0 X100\n"),
      feed(1, "ok\n<Run|MPos:1,0,10|WCO:0,0,0>\n"),
      act([](Machine& m) { EXPECT_TRUE(m.stop_motion()); }),
      sent("!"),
      tick(10000),
      sent("?$I\n$$\n$#\n$G\n"),
      tick(10002),
      sent("\x18"),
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
