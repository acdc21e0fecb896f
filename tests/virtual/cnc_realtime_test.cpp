/*
 * These tests cover the single bytes a controller obeys the moment they arrive, ahead of queued
 * lines and without simulated time passing, and the status report that shows their effect. Most
 * steps feed a byte through input and check fields or a report at once, calling run_for only where
 * motion or a dwell must advance. Reports depend on countdowns that earlier reports have used up,
 * so the number and order of report calls within a test matter. The last tests look at how run_for
 * cuts time into slices and skips it when nothing is going on.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

#include "sim_fixture.hpp"
#include "virtual/cnc_sim.hpp"

namespace vemro::virt {
namespace {

using ::testing::HasSubstr;
using testing::kForever;
using testing::plain_setup;
using testing::quiet_sim;
using testing::router_setup;
using testing::send;

// Asks for one report and returns it without its line end. Output still waiting from earlier
// commands would come back in front of it, so drain that first. The check does not stop the
// function; on empty text the length wraps round and substr simply returns the empty string.
std::string report(CncSim& sim) {
  sim.input("?");
  std::string text = sim.take_output();
  EXPECT_TRUE(text.ends_with(">\r\n")) << text;
  return text.substr(0, text.size() - 2);
}

TEST(CncStatusReport, FieldRotation) {
  CncSim sim = quiet_sim(router_setup());
  EXPECT_EQ(report(sim), "<Alarm|MPos:0.000,0.000,0.000|Bf:15,128|FS:0,0|WCO:0.000,0.000,0.000|Ov:100,100,100>");
  // The offsets and overrides come with the first report, stay away for ten, and return together
  // with the twelfth.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(report(sim), "<Alarm|MPos:0.000,0.000,0.000|Bf:15,128|FS:0,0>") << i;
  EXPECT_EQ(report(sim), "<Alarm|MPos:0.000,0.000,0.000|Bf:15,128|FS:0,0|WCO:0.000,0.000,0.000|Ov:100,100,100>");
  sim.input("\x91");  // any override brings "Ov:" into the next report
  EXPECT_EQ(report(sim), "<Alarm|MPos:0.000,0.000,0.000|Bf:15,128|FS:0,0|Ov:110,100,100>");
}

TEST(CncStatusReport, MaskUnitsAndPins) {
  // $10=0 selects work positions and drops the Bf field; $13=1 reports inches. With an offset of
  // 25.4 mm, G0X-25.4 ends at machine zero, so WPos is 0 - 25.4 mm = -1.000 inch.
  CncSim sim = quiet_sim(plain_setup({{10, "0"}, {13, "1"}}));
  send(sim, "G10L2P1X25.4");
  send(sim, "G0X-25.4");
  EXPECT_EQ(report(sim), "<Idle|WPos:-1.000,0.000,0.000|FS:0,0|WCO:1.000,0.000,0.000|Ov:100,100,100>");

  CncSim full = quiet_sim(plain_setup());
  // 200 bytes without a line end stay in the buffer. That is more than the 128 a report counts
  // from, and the free space is shown as 0, not as a negative number.
  std::string waiting(200, 'X');
  full.input(waiting);
  EXPECT_EQ(report(full), "<Idle|MPos:0.000,0.000,0.000|Bf:15,0|FS:0,0|WCO:0.000,0.000,0.000|Ov:100,100,100>");

  CncSim probe = quiet_sim(plain_setup());
  // Three inputs are made active at once: the tip touches the stock at height 0 (P), the door is
  // open (D), and the carriage stands 1 mm past the X switch (X).
  probe.setup.stock_top = 0;
  probe.input("\x84");
  probe.carriage_offset = {1, 0, 0};
  EXPECT_EQ(report(probe),
            "<Door:1|MPos:0.000,0.000,0.000|Bf:15,128|FS:0,0|Pn:XPD|WCO:0.000,0.000,0.000|Ov:100,100,100>");
}

TEST(CncStatusReport, RunningFieldsAndAccessories) {
  SimSetup setup = plain_setup();
  // The final line end yields an empty fourth piece, which counts in the progress percentage.
  setup.sd_files = {{"a.nc", "M3S1000M8\nG1X-100F600\nM4\n"}};
  CncSim sim = quiet_sim(setup);
  sim.input("N7G1X-5F600\n");
  sim.run_for(300);
  EXPECT_THAT(report(sim), HasSubstr("|Bf:14,128|Ln:7|FS:600,0|"));
  sim.run_for(kForever);

  sim.input("$F=a.nc\n");
  // Half a second in, the G1 is still moving and M4 waits behind it: 4 pieces - 2 left - 1 queued
  // = 1 done, hence SD:25.0.
  sim.run_for(500);
  sim.take_output();
  // Four pieces (the last one empty): two left and one block queued.
  EXPECT_EQ(report(sim), "<Run|MPos:-9.501,0.000,0.000|Bf:14,128|FS:600,1000|SD:25.0,/a.nc|Ov:100,100,100|A:SF>");
  sim.run_for(kForever);
  // A zero countdown forces the Ov field into the next report, and the accessory field with it.
  sim.ov_countdown = 0;
  EXPECT_EQ(report(sim), "<Idle|MPos:-100.000,0.000,0.000|Bf:15,128|FS:0,1000|Ov:100,100,100|A:CF>");
  // The door stops spindle and coolant, so the speed reads 0 and the accessory field disappears.
  sim.input("\x84");
  sim.ov_countdown = 0;
  EXPECT_EQ(report(sim), "<Door:1|MPos:-100.000,0.000,0.000|Bf:15,128|FS:0,0|Pn:D|Ov:100,100,100>");
}

TEST(CncRealtime, OverridesStayWithinBounds) {
  CncSim sim = quiet_sim(plain_setup());
  // Fifteen steps of +10 from 100 would give 250; the value stops at 200. Going down it stops at
  // 10, after 0x90 has put it back to 100.
  for (int i = 0; i < 15; ++i) sim.input("\x91");
  EXPECT_EQ(sim.feed_override, 200u);
  sim.input("\x90");
  for (int i = 0; i < 15; ++i) sim.input("\x92");
  EXPECT_EQ(sim.feed_override, 10u);
  sim.input("\x93\x93\x94");
  EXPECT_EQ(sim.feed_override, 11u);
  sim.input("\x97");
  EXPECT_EQ(sim.rapid_override, 25u);
  // 100 - 10 - 10 - 1 = 79.
  sim.input("\x9B\x9B\x9D");
  EXPECT_EQ(sim.spindle_override, 79u);
  sim.input("\x80\x86\x98\xA5");  // not real-time bytes: dropped
  EXPECT_TRUE(sim.rx.empty());
}

TEST(CncRealtime, AccessoryBytesOnlyWhereAllowed) {
  CncSim sim = quiet_sim(router_setup());  // Alarm
  // A value other than 0 shows whether a byte was obeyed: an ignored one leaves the countdown
  // alone, an accepted one sets it to 0 so that the next report carries the change.
  sim.ov_countdown = 5;
  sim.input("\xA0\x9E");
  EXPECT_FALSE(sim.flood);
  EXPECT_EQ(sim.ov_countdown, 5);
  send(sim, "$X");
  sim.input("\xA0\xA1");
  EXPECT_TRUE(sim.flood);
  EXPECT_TRUE(sim.mist);
  EXPECT_EQ(sim.ov_countdown, 0);
}

TEST(CncRealtime, HoldAndResume) {
  CncSim sim = quiet_sim(plain_setup());
  sim.input("!");
  EXPECT_EQ(sim.state_text(), "Hold:0");  // Idle holds at once
  sim.input("~");
  EXPECT_EQ(sim.state, CncState::Idle);

  sim.input("M3S1000\nG1X-50F600\n");
  sim.run_for(500);
  sim.input("!");
  EXPECT_EQ(sim.state_text(), "Hold:1");
  sim.run_for(1);
  EXPECT_EQ(sim.state_text(), "Hold:1");  // still slowing down
  sim.input("~");                         // remembered until the machine is at rest
  sim.run_for(1000);
  EXPECT_EQ(sim.state, CncState::Run);
  sim.input("!");
  sim.run_for(1000);
  EXPECT_EQ(sim.state_text(), "Hold:0");
  // During a hold this byte stops the spindle, and resuming brings it back to the programmed 1000.
  sim.input("\x9E");
  EXPECT_EQ(sim.spindle_speed(), 0);
  double held_at = sim.position[0];
  sim.run_for(1000);
  EXPECT_EQ(sim.position[0], held_at);
  sim.input("~");
  EXPECT_EQ(sim.state, CncState::Run);
  EXPECT_EQ(sim.spindle_speed(), 1000);
  sim.run_for(kForever);
  EXPECT_EQ(sim.position[0], -50);
}

TEST(CncRealtime, SafetyDoor) {
  CncSim sim = quiet_sim(plain_setup());
  sim.input("G1X-50F600\n");
  sim.run_for(500);
  sim.input("\x84");
  // Door:2 means the machine is still slowing down, Door:1 that it stands with the door open.
  EXPECT_EQ(sim.state_text(), "Door:2");
  sim.run_for(1000);
  EXPECT_EQ(sim.state_text(), "Door:1");
  EXPECT_EQ(sim.position[0] > -50, true);

  CncSim homing = quiet_sim(router_setup());
  homing.input("$H\n");
  homing.run_for(10);
  ASSERT_EQ(homing.state, CncState::Home);
  homing.input("\x84");
  // A door opened during homing aborts the cycle with an alarm instead of pausing it, and the
  // unlock is refused as long as the door is open.
  EXPECT_EQ(homing.take_output(), "ALARM:7\r\n");
  EXPECT_EQ(send(homing, "$X"), "error:13\r\n");
}

TEST(CncRealtime, ByteInsideACommentActsAtOnce) {
  CncSim sim = quiet_sim(plain_setup());
  sim.input("G0X-1(what?)\n");
  EXPECT_TRUE(sim.take_output().starts_with("<Idle|"));
  // The question mark is taken out of the stream, so the stored line is what the host meant
  // without it.
  EXPECT_EQ(sim.rx.view(), "G0X-1(what)\n");
}

// A host that writes without counting fills the controller's memory only
// so far: the rest is lost, real-time bytes still act, and a reset clears
// the buffer.
TEST(CncRealtime, TheReceiveBufferIsBounded) {
  CncSim sim = quiet_sim(plain_setup());
  // With no line end among them, these bytes cannot be executed and stay in the buffer.
  sim.input(std::string(CncSim::kReceiveLimit + 100, 'G'));
  EXPECT_EQ(sim.rx.size(), CncSim::kReceiveLimit);
  EXPECT_THAT(report(sim), HasSubstr("<Idle|"));
  sim.input("\x18");
  EXPECT_TRUE(sim.rx.empty());
  // Drops what the reset wrote, so that the next comparison sees just the ok. That ok also proves
  // none of the old bytes were left in front of the line.
  sim.take_output();
  EXPECT_EQ(send(sim, "G0X-1"), "ok\r\n");
}

TEST(CncRunFor, SlicesAndRest) {
  CncSim sim = quiet_sim(plain_setup());
  sim.input("G0X-1\n");
  sim.run_for(0);  // runs the executor once, moves nothing
  EXPECT_EQ(sim.planner.size(), 1u);
  EXPECT_EQ(sim.position[0], 0);
  sim.input("G4P0.5\nG0X-2\n");
  sim.run_for(kForever);
  EXPECT_EQ(sim.take_output(), "ok\r\nok\r\nok\r\n");
  EXPECT_EQ(sim.position[0], -2);
  sim.input("G4P0.02\n");
  sim.run_for(12);  // 5 + 5 + 2 ms
  EXPECT_TRUE(sim.cycle);
  // P is in seconds: 20 ms of dwell less the 12 ms run leaves 8.
  EXPECT_NEAR(sim.cycle->ms_left, 8, 1e-9);
  sim.run_for(std::numeric_limits<double>::quiet_NaN());  // counts as forever
  EXPECT_FALSE(sim.cycle);
}

// A controller at rest lets any time pass at once and unchanged, as a link
// at a thousand times real time asks after each idle wait; one that dwells
// still counts its dwell down.
TEST(CncQuiet, AControllerAtRestLetsAnyTimePassAtOnce) {
  CncSim sim = quiet_sim(plain_setup());
  EXPECT_EQ(sim.quiet_ms(), std::numeric_limits<double>::infinity());
  const std::string state = sim.state_text();
  const Vec3 position = sim.position;
  const auto start = std::chrono::steady_clock::now();
  // At 5 ms a slice this would take 400 million rounds; the one-second limit holds only if idle
  // time is skipped in one go.
  sim.run_for(2e9);  // three weeks
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(sim.take_output(), "");
  EXPECT_EQ(sim.state_text(), state);
  EXPECT_EQ(sim.position, position);

  sim.input("G4 P2\n");
  sim.run_for(500);
  EXPECT_EQ(sim.quiet_ms(), 1500);
  sim.run_for(1500);
  EXPECT_EQ(sim.take_output(), "ok\r\n");
  EXPECT_EQ(sim.quiet_ms(), std::numeric_limits<double>::infinity());
}

}  // namespace
}  // namespace vemro::virt
