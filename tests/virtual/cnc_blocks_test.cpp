/*
 * Sends G-code lines to the simulated controller and checks both the answer and the state left
 * behind: offsets, modes, planned moves and position. Most lines go through send(), which returns
 * the answer text. Where a test needs to look between the planning of a line and its end, it uses
 * input(), run_for() and take_output() instead.
 */
#include <gtest/gtest.h>

#include "sim_fixture.hpp"
#include "virtual/cnc_sim.hpp"

namespace vemro::virt {
namespace {

using testing::kForever;
using testing::LineAnswer;
using testing::plain_setup;
using testing::quiet_sim;
using testing::send;

TEST(CncBlocks, ErrorNumbers) {
  const LineAnswer cases[] = {
      {"G0G1X-1", "error:21"},    {"M7M9", "error:21"},        {"M7M8", "ok"},
      {"X-1X-2", "error:25"},     {"T1.5", "error:23"},        {"T300", "error:38"},
      {"M6", "error:20"},         {"G43H1", "error:20"},       {"G1X-10", "error:22"},
      {"G1X-10F-5", "error:22"},  {"F-5", "error:4"},          {"S-1", "error:4"},
      {"G92G0X1", "error:24"},    {"G80X1", "error:31"},       {"G53G2X1I1", "error:30"},
      {"G4", "error:28"},         {"G4P-1", "error:4"},        {"G10L2X1", "error:28"},
      {"G10L2P7X1", "error:29"},  {"G10P1X1", "error:28"},     {"G10L3P1X1", "error:28"},
      {"G92", "error:26"},        {"G38.2Z0F100", "error:33"}, {"G2X-10R1F100", "error:34"},
      {"G2X-10F100", "error:35"}, {"G2X0R5F100", "error:33"},
  };
  for (const LineAnswer& c : cases) {
    // Each line gets a simulator of its own, so no feed or mode left by one case can change the
    // answer to the next. G1X-10 fails with 22 just because no feed was set before.
    CncSim sim = quiet_sim(plain_setup());
    EXPECT_EQ(send(sim, c.line), std::string(c.answer) + "\r\n") << c.line;
  }
}

TEST(CncBlocks, LaterFailuresKeepEarlierChanges) {
  CncSim sim = quiet_sim(plain_setup());
  EXPECT_EQ(send(sim, "F200S-1"), "error:4\r\n");
  EXPECT_EQ(sim.feed, 200);  // stored before the S check failed
  EXPECT_EQ(send(sim, "F300X1X2"), "error:25\r\n");
  EXPECT_EQ(sim.feed, 200);  // a parse error changes nothing
}

TEST(CncBlocks, WorkOffsets) {
  CncSim sim = quiet_sim(plain_setup());
  send(sim, "G0X-30");
  // L20 makes the present position read as the given value, so X0 at machine -30 stores an offset
  // of -30. L2 stores the value itself, and P0 means the active system, still G54 here.
  send(sim, "G10L20P1X0");
  EXPECT_EQ(sim.wcs_offsets[0][0], -30);
  send(sim, "G10L2P0X-10");
  EXPECT_EQ(sim.wcs_offsets[0][0], -10);
  send(sim, "G20G10L2P2Y1");
  EXPECT_NEAR(sim.wcs_offsets[1][1], 25.4, 1e-12);
  // The G92 offset is what remains after the work offset: -30 - (-10) - 0 = -20, which makes the
  // work position 0.
  send(sim, "G21G92X0");  // planned -30, G54 at -10
  EXPECT_EQ(sim.g92[0], -20);
  EXPECT_EQ(sim.work_position()[0], 0);
  send(sim, "G92.1");
  EXPECT_EQ(sim.g92, (Vec3{0, 0, 0}));

  send(sim, "G43.1Z2");
  EXPECT_EQ(sim.tlo, 2);
  send(sim, "G0Z-1");  // Z targets include the tool length offset
  EXPECT_EQ(sim.position[2], 1);
  // G53 leaves out both the G54 offset of -10 and the tool length of 2; without it the target
  // would be X-15 and Z-1.
  send(sim, "G53G0X-5Z-3");  // machine coordinates
  EXPECT_EQ(sim.position, (Vec3{-5, 0, -3}));
  send(sim, "G91G0X-1");
  EXPECT_EQ(sim.position[0], -6);
  send(sim, "G49");
  EXPECT_EQ(sim.tlo, 0);
}

TEST(CncBlocks, StoredPositions) {
  CncSim sim = quiet_sim(plain_setup());
  send(sim, "G0X-20Y-10");
  send(sim, "G28.1");
  send(sim, "G0X0Y0");
  EXPECT_EQ(send(sim, "G28X-5"), "ok\r\n");
  EXPECT_EQ(sim.position, (Vec3{-20, -10, 0}));
  ASSERT_GE(sim.trace.size(), 2u);
  // G28 with a word makes two moves, so the intermediate point is the last trace entry but one.
  // Axes not named stay where they are on the way.
  EXPECT_EQ(sim.trace.at(sim.trace.end_index() - 2).to, (Vec3{-5, 0, 0}));  // through the given point
  send(sim, "G30.1");
  EXPECT_EQ(sim.g30, (Vec3{-20, -10, 0}));

  CncSim limited = quiet_sim(plain_setup({{22, "1"}, {20, "1"}}));
  send(limited, "$X");
  // The stored point is set directly, to a target that the soft limits refuse. The alarm comes
  // before anything is planned.
  limited.g28 = {5, 0, 0};
  EXPECT_EQ(send(limited, "G28"), "ALARM:2\r\n[MSG:Reset to continue]\r\n");
  EXPECT_TRUE(limited.planner.empty());
}

TEST(CncBlocks, ProgramEndResetsModesButNotUnits) {
  CncSim sim = quiet_sim(plain_setup());
  send(sim, "G20G91G55G18G93M3S100M7");
  // The two bytes act on the overrides, so that M2 has something to bring back to 100.
  sim.input("\x91\x96");
  EXPECT_EQ(send(sim, "M2"), "[MSG:Pgm End]\r\nok\r\n");
  EXPECT_EQ(send(sim, "$G"), "[GC:G1 G54 G17 G20 G90 G94 M5 M9 T0 F0 S100]\r\nok\r\n");
  EXPECT_EQ(sim.feed_override, 100u);
  EXPECT_EQ(sim.rapid_override, 100u);
  EXPECT_EQ(send(sim, "M0"), "ok\r\n");
  EXPECT_EQ(sim.state_text(), "Hold:0");
}

TEST(CncBlocks, InverseTimeFeed) {
  CncSim sim = quiet_sim(plain_setup());
  sim.input("G93G1X-10F6\n");  // 10 mm in 1/6 min: 60 mm/min
  // Running for no time lets the line be read and planned but not carried out, so its block can
  // still be looked at in the planner.
  sim.run_for(0);
  ASSERT_EQ(sim.planner.size(), 1u);
  EXPECT_NEAR(sim.planner.front().feed, 60, 1e-9);
  EXPECT_EQ(sim.feed, 0);  // G93 leaves the modal feed alone
  sim.run_for(kForever);
  sim.take_output();
  EXPECT_EQ(send(sim, "G1X-20"), "error:22\r\n");  // every G93 move needs its F
}

TEST(CncBlocks, ToolChanger) {
  SimSetup setup = plain_setup();
  setup.atc_fitted = true;
  setup.atc_slots = 4;
  setup.tool_change_ms = 3000;
  CncSim sim = quiet_sim(setup);
  EXPECT_EQ(send(sim, "T5"), "error:38\r\n");
  EXPECT_EQ(send(sim, "G10L1P5Z1"), "error:38\r\n");
  EXPECT_EQ(send(sim, "G10L1P2Z-1.5"), "ok\r\n");
  EXPECT_EQ(sim.tool_offsets[2], -1.5);

  send(sim, "G0Z-20");
  send(sim, "M3S1000");
  sim.input("T2M6\n");
  // The lift from Z-20 uses part of these 3000 ms, so the change, itself 3000 ms long, cannot be
  // over yet.
  sim.run_for(3000);
  EXPECT_EQ(sim.take_output(), "");  // answered when the change ends
  EXPECT_EQ(sim.spindle_dir, 0);
  EXPECT_EQ(sim.position[2], -1);  // lifted to $27 first, then the change's time runs
  sim.run_for(3000);
  EXPECT_EQ(sim.take_output(), "ok\r\n");
  EXPECT_EQ(sim.tool_in_spindle, 2u);
  // Without an H word, G43 takes the offset of the tool in the spindle, here the -1.5 stored for
  // tool 2.
  EXPECT_EQ(send(sim, "G43"), "ok\r\n");
  EXPECT_EQ(sim.tlo, -1.5);
}

TEST(CncBlocks, CheckModeMovesNothing) {
  CncSim sim = quiet_sim(plain_setup());
  // In check mode lines are still examined against a planned end that moves on while the position
  // stays. G1 and the arc bring it to X-20; the probes leave it alone, which is why Z ends at 0
  // and the second probe is accepted. The last probe aims at X-20, where the planned end already
  // is, and is refused.
  send(sim, "$C");
  EXPECT_EQ(send(sim, "G1X-10F100"), "ok\r\n");
  EXPECT_EQ(send(sim, "G2X-20I-5"), "ok\r\n");
  EXPECT_EQ(send(sim, "G4P10"), "ok\r\n");
  EXPECT_EQ(send(sim, "M0"), "ok\r\n");
  EXPECT_EQ(send(sim, "G38.2Z-10"), "ok\r\n");
  EXPECT_EQ(send(sim, "G38.2Z-20"), "ok\r\n");
  EXPECT_EQ(send(sim, "G0X-20"), "ok\r\n");
  EXPECT_EQ(send(sim, "G38.3X-20"), "error:33\r\n");  // within 1e-6 of the planned end
  EXPECT_TRUE(sim.planner.empty());
  EXPECT_EQ(sim.position, (Vec3{0, 0, 0}));
  EXPECT_EQ(sim.planned_end, (Vec3{-20, 0, 0}));
  EXPECT_EQ(sim.state, CncState::Check);
}

}  // namespace
}  // namespace vemro::virt
