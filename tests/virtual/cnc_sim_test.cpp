#include "virtual/cnc_sim.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "sim_fixture.hpp"

namespace vemro::virt {
namespace {

using testing::kForever;
using testing::plain_setup;
using testing::quiet_sim;
using testing::router_setup;
using testing::send;

TEST(CncSimGreeting, DependsOnHomingSetting) {
  const std::string idle = "\r\nGrbl 1.1h ['$' for help]\r\n";
  const std::string alarm = idle + "[MSG:'$H'|'$X' to unlock]\r\n";
  struct Case {
    const char* homing;
    CncState state;
    std::string greeting;
  };
  const Case cases[] = {
      {"0", CncState::Idle, idle},
      {"1", CncState::Alarm, alarm},
      {"abc", CncState::Idle, idle},  // not a number counts as off
      {"NaN", CncState::Alarm, alarm},
  };
  for (const Case& c : cases) {
    CncSim sim(plain_setup({{22, c.homing}}));
    EXPECT_EQ(sim.output, c.greeting) << c.homing;
    EXPECT_EQ(sim.state, c.state) << c.homing;
  }
  CncSim missing(plain_setup());
  EXPECT_EQ(missing.output, idle);
}

TEST(CncSimGreeting, RunsStartupLinesAndEchoesThem) {
  CncSim sim = quiet_sim(plain_setup());
  EXPECT_EQ(send(sim, "$N0=G20"), "ok\r\n");
  sim.startup_lines[1] = "G1X";  // stored behind the checks' back: fails when run
  sim.input("\x18");
  EXPECT_EQ(sim.take_output(), "\r\nGrbl 1.1h ['$' for help]\r\n>G20:ok\r\n>G1X:error:2\r\n");
  EXPECT_FALSE(sim.metric);
}

// The alarm a soft reset raises depends on what the machine was doing.
TEST(CncSimSoftReset, AlarmTable) {
  const std::string banner = "\r\nGrbl 1.1h ['$' for help]\r\n";
  const std::string unlock = "[MSG:'$H'|'$X' to unlock]\r\n";

  {  // running with blocks queued: position lost
    CncSim sim = quiet_sim(plain_setup());
    send(sim, "G1X50F100");
    sim.input("G1X60\n");
    sim.run_for(100);
    ASSERT_EQ(sim.state, CncState::Run);
    sim.homed = {true, true, true};
    sim.take_output();
    sim.input("\x18");
    EXPECT_EQ(sim.take_output(), "ALARM:3\r\n" + banner + unlock);
    EXPECT_EQ(sim.state, CncState::Alarm);
    EXPECT_EQ(sim.homed, (std::array<bool, 3>{false, false, false}));
    EXPECT_TRUE(sim.planner.empty());
    EXPECT_EQ(sim.planned_end, sim.position);
  }
  {  // homing, even with nothing queued
    CncSim sim = quiet_sim(router_setup());
    sim.state = CncState::Home;
    sim.input("\x18");
    EXPECT_EQ(sim.take_output(), "ALARM:6\r\n" + banner + unlock);
  }
  {  // a completed hold keeps its position: no alarm
    CncSim sim = quiet_sim(plain_setup());
    sim.input("G1X50F100\n");
    sim.run_for(200);
    sim.input("!");
    sim.run_for(1000);
    ASSERT_EQ(sim.state_text(), "Hold:0");
    ASSERT_FALSE(sim.planner.empty());
    sim.take_output();
    sim.input("\x18");
    EXPECT_EQ(sim.take_output(), banner);
    EXPECT_EQ(sim.state, CncState::Idle);
  }
  {  // stopped at an open door: no alarm, and the reset closes the door
    CncSim sim = quiet_sim(plain_setup());
    sim.input("G1X50F100\n");
    sim.run_for(200);
    sim.input("\x84");
    sim.run_for(1000);
    ASSERT_EQ(sim.state_text(), "Door:1");
    sim.take_output();
    sim.input("\x18");
    EXPECT_EQ(sim.take_output(), banner);
    EXPECT_EQ(sim.state, CncState::Idle);
    EXPECT_FALSE(sim.door_open);
  }
  {  // check mode is left
    CncSim sim = quiet_sim(plain_setup());
    send(sim, "$C");
    sim.input("\x18");
    EXPECT_EQ(sim.take_output(), banner);
    EXPECT_EQ(sim.state, CncState::Idle);
  }
  {  // asleep: back to Alarm with the unlock message
    CncSim sim = quiet_sim(plain_setup());
    EXPECT_EQ(send(sim, "$SLP"), "[MSG:Sleeping]\r\nok\r\n");
    sim.input("\x18");
    EXPECT_EQ(sim.take_output(), banner + unlock);
    EXPECT_EQ(sim.state, CncState::Alarm);
  }
}

TEST(CncSimSoftReset, ResetsModesAndOverridesButKeepsOffsets) {
  CncSim sim = quiet_sim(plain_setup());
  send(sim, "G10L2P1X5");
  send(sim, "G20G91G55G18M3S1000M8T3F50");
  sim.input("\x91\x96\x9A");
  sim.input("\x18");
  sim.take_output();
  EXPECT_EQ(send(sim, "$G"), "[GC:G0 G54 G17 G21 G90 G94 M5 M9 T3 F0 S0]\r\nok\r\n");
  EXPECT_EQ(sim.wcs_offsets[0][0], 5);
  sim.input("?");
  EXPECT_EQ(sim.take_output(),
            "<Idle|MPos:0.000,0.000,0.000|Bf:15,128|FS:0,0|WCO:5.000,0.000,0.000|Ov:100,100,100>\r\n");
}

TEST(CncSimSoftReset, ClosesTheDoorSoTheMachineCanWorkAgain) {
  CncSim sim = quiet_sim(plain_setup());
  sim.input("\x84");
  EXPECT_EQ(sim.state_text(), "Door:1");
  EXPECT_EQ(send(sim, "G0X10"), "ok\r\n");
  EXPECT_EQ(sim.position[0], 0);  // the block waits behind the door
  sim.input("\x18");
  sim.take_output();
  EXPECT_FALSE(sim.door_open);
  EXPECT_EQ(send(sim, "G0X-10"), "ok\r\n");
  EXPECT_EQ(sim.position[0], -10);
  sim.input("?");
  EXPECT_EQ(sim.take_output().find("Pn:"), std::string::npos);
}

TEST(CncSimSpindle, SpeedFollowsOverrideWithinLimits) {
  CncSim sim = quiet_sim(plain_setup({{30, "24000"}, {31, "0"}}));
  send(sim, "M3S10000");
  sim.spindle_override = 120;
  EXPECT_EQ(sim.spindle_speed(), 12000);
  send(sim, "S15000");
  sim.spindle_override = 200;
  EXPECT_EQ(sim.spindle_speed(), 24000);
  send(sim, "M5");
  EXPECT_EQ(sim.spindle_speed(), 0);
  sim.settings.set_text(30, "junk");  // the maximum falls back to 1
  send(sim, "M4");
  EXPECT_EQ(sim.spindle_speed(), 1);
}

TEST(CncSimRecord, SmallReadings) {
  CncSim sim = quiet_sim(plain_setup());
  sim.set_setting_number(100, 800);
  EXPECT_EQ(sim.settings.entries().at(100), "800.000");

  sim.sd_job = SdJob{"/a.nc", {"1", "2", "3", "4"}, 10};
  for (int i = 0; i < 2; ++i) sim.planner.push_back(MotionBlock::make({0, 0, 0}, {1, 0, 0}, 100, BlockKind::Feed));
  auto progress = sim.sd_progress();
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->name, "/a.nc");
  EXPECT_DOUBLE_EQ(progress->percent, 40);

  sim.wcs_offsets[1] = {1, 2, 3};
  sim.g92 = {10, 20, 30};
  sim.tlo = 0.5;
  sim.wcs = 1;
  sim.position = {0, 0, 0};
  EXPECT_EQ(sim.work_position(), (Vec3{-11, -22, -33.5}));
}

TEST(CncSimAlarm, CriticalAlarmStopsEverythingUntilReset) {
  CncSim sim = quiet_sim(plain_setup({{20, "1"}, {22, "1"}}));
  send(sim, "$X");
  send(sim, "M3S1000M8");
  EXPECT_EQ(send(sim, "G0X10"), "ALARM:2\r\n[MSG:Reset to continue]\r\n");
  EXPECT_TRUE(sim.reset_required);
  EXPECT_EQ(sim.spindle_dir, 0);
  EXPECT_FALSE(sim.flood);
  EXPECT_EQ(send(sim, "$X"), "");  // nothing answers before a reset
  sim.input("\x18");
  // The waiting "$X" went with the receive buffer.
  EXPECT_EQ(sim.take_output(), "\r\nGrbl 1.1h ['$' for help]\r\n[MSG:'$H'|'$X' to unlock]\r\n");
  EXPECT_FALSE(sim.reset_required);
  EXPECT_EQ(send(sim, "$X"), "[MSG:Caution: Unlocked]\r\nok\r\n");
}

// FluidNC's own alarms lose the position: 13, a fault pin's hard stop
// mid-move, and 12, a homing begun on a switch it cannot tell. Under the
// same numbers grblHAL means alarms that keep it.
TEST(CncSimAlarm, FluidNcsOwnAlarmsUnhomeEveryAxis) {
  SimSetup setup = router_setup();
  setup.settings.emplace_back(27, "1");
  CncSim fluid(setup);
  fluid.set_banner(std::string(CncSim::kFluidNcBanner));
  fluid.take_output();
  EXPECT_TRUE(send(fluid, "$H").ends_with("ok\r\n"));
  EXPECT_EQ(fluid.homed, (std::array<bool, 3>{true, true, true}));
  fluid.input("$J=G91 G21 X50 F1000\n");
  fluid.run_for(500);
  ASSERT_EQ(fluid.state, CncState::Jog);
  const Vec3 at = fluid.position;
  fluid.take_output();
  fluid.trip_fault_pin();
  EXPECT_EQ(fluid.take_output(), "ALARM:13\r\n[MSG:Reset to continue]\r\n");
  EXPECT_EQ(fluid.homed, (std::array<bool, 3>{}));
  EXPECT_EQ(fluid.state, CncState::Alarm);
  EXPECT_TRUE(fluid.planner.empty());
  fluid.run_for(kForever);
  EXPECT_EQ(fluid.position, at);  // stopped dead
  EXPECT_EQ(send(fluid, "$X"), "");  // nothing before a reset
  fluid.input("\x18");
  fluid.take_output();
  EXPECT_EQ(send(fluid, "$X"), "[MSG:Caution: Unlocked]\r\nok\r\n");
  EXPECT_EQ(fluid.homed, (std::array<bool, 3>{}));

  // Homed again, then a homing that starts on the X switch.
  EXPECT_TRUE(send(fluid, "$H").ends_with("ok\r\n"));
  fluid.carriage_offset[0] -= 5;  // the carriage pushed onto its switch
  ASSERT_NE(fluid.limit_switch(0), 0);
  EXPECT_EQ(send(fluid, "$H"), "ALARM:12\r\n[MSG:Reset to continue]\r\nok\r\n");
  EXPECT_EQ(fluid.homed, (std::array<bool, 3>{}));
  EXPECT_EQ(fluid.state, CncState::Alarm);

  SimSetup hal_setup = router_setup();
  hal_setup.grbl.grbl_hal = true;
  CncSim hal = quiet_sim(hal_setup);
  send(hal, "$H");
  hal.raise_alarm(12, false);
  EXPECT_EQ(hal.homed, (std::array<bool, 3>{true, true, true}));
}

// grblHAL clears its message line with an empty "[MSG:]" after a homing and
// after a held cycle resumes; GRBL 1.1h sends neither.
TEST(CncSimMessages, GrblHalClearsItsMessageAfterHomingAndResume) {
  for (const bool grbl_hal : {true, false}) {
    SCOPED_TRACE(grbl_hal ? "grblHAL" : "GRBL");
    SimSetup setup = router_setup();
    setup.grbl.grbl_hal = grbl_hal;
    CncSim sim = quiet_sim(setup);
    const std::string_view cleared = grbl_hal ? "[MSG:]\r\n" : "";
    EXPECT_EQ(send(sim, "$H"), fmt::format("{}ok\r\n", cleared));
    sim.input("G91 G1 X20 F600\n");
    sim.run_for(200);
    sim.input("!");
    sim.run_for(kForever);
    ASSERT_EQ(sim.state_text(), "Hold:0");
    sim.take_output();
    sim.input("~");
    sim.run_for(kForever);
    EXPECT_EQ(sim.take_output(), fmt::format("{}", cleared)) << "a resume of a cycle held at rest";
    sim.input("G1 X20\n!");
    sim.run_for(0);
    sim.input("~");  // still braking: the resume waits for the hold
    sim.run_for(kForever);
    EXPECT_EQ(sim.take_output(), fmt::format("ok\r\n{}", cleared)) << "a resume while braking";
  }
}

}  // namespace
}  // namespace vemro::virt
