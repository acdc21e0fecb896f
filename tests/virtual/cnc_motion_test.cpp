#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include "sim_fixture.hpp"
#include "virtual/cnc_sim.hpp"

namespace vemro::virt {
namespace {

using testing::kForever;
using testing::plain_setup;
using testing::quiet_sim;
using testing::send;

// A machine fast enough that accelerations decide: 100 mm/s² on every axis.
CncSim quick_sim(std::vector<std::pair<uint32_t, std::string>> extra = {}) {
  std::vector<std::pair<uint32_t, std::string>> settings = {{110, "20000"}, {111, "20000"}, {112, "20000"},
                                                            {120, "100"},   {121, "100"},   {122, "100"}};
  settings.insert(settings.end(), extra.begin(), extra.end());
  return quiet_sim(plain_setup(settings));
}

// Runs in quarter milliseconds until the front block is done; the speed
// the machine carries through the joint.
double speed_at_joint(CncSim& sim) {
  size_t queued = sim.planner.size();
  for (int i = 0; i < 400000 && sim.planner.size() == queued; ++i) sim.run_for(0.25);
  return sim.speed;
}

TEST(CncMotion, TrapezoidTiming) {
  CncSim sim = quick_sim();
  sim.input("G1X-100F6000\n");
  double elapsed = 0;
  sim.run_for(0);
  while (sim.state != CncState::Idle && elapsed < 10000) {
    sim.run_for(1);
    elapsed += 1;
  }
  // 100 mm/s reached after 50 mm at 100 mm/s², then down again: 2 s. The
  // model recomputes its speeds every quarter millisecond and ends on a
  // small exit speed, so it may be up to 2 % quicker.
  EXPECT_NEAR(elapsed, 2000, 40);
  EXPECT_EQ(sim.position[0], -100);
}

TEST(CncMotion, UnlimitedTimeFinishesEveryBlockAtOnce) {
  CncSim sim = quick_sim();
  std::string lines = "G1F100\n";
  for (int i = 1; i <= 30; ++i) lines += "X-" + std::to_string(i) + "Y" + std::to_string(-(i % 2)) + "\n";
  sim.input(lines);
  sim.run_for(kForever);
  EXPECT_TRUE(sim.planner.empty());
  EXPECT_EQ(sim.state, CncState::Idle);
  EXPECT_EQ(sim.position, (Vec3{-30, 0, 0}));
  EXPECT_EQ(sim.lines_executed, 31u);
  EXPECT_EQ(sim.trace.size(), 30u);
}

TEST(CncMotion, NothingQueuedForAMoveToHere) {
  CncSim sim = quick_sim();
  EXPECT_EQ(send(sim, "G0X0Y0Z0"), "ok\r\n");
  EXPECT_EQ(sim.state, CncState::Idle);
  EXPECT_EQ(sim.trace.size(), 0u);
}

TEST(CncMotion, JunctionSpeeds) {
  {  // straight on: full speed through the joint
    CncSim sim = quick_sim();
    sim.input("G1X-50F600\nX-100\n");
    sim.run_for(0);
    EXPECT_NEAR(speed_at_joint(sim), 10, 1e-6);
  }
  {  // reversal: stops at the joint
    CncSim sim = quick_sim();
    sim.input("G1X-50F600\nX0\n");
    sim.run_for(0);
    EXPECT_LT(speed_at_joint(sim), 0.6);
  }
  {  // a right angle slows down, and stops without junction deviation
    CncSim sim = quick_sim();
    sim.input("G1X-50F600\nY-50\n");
    sim.run_for(0);
    double corner = speed_at_joint(sim);
    EXPECT_GT(corner, 1);
    EXPECT_LT(corner, 9);
    CncSim sharp = quick_sim({{11, "0"}});
    sharp.input("G1X-50F600\nY-50\n");
    sharp.run_for(0);
    EXPECT_LT(speed_at_joint(sharp), 0.6);
  }
  {  // feed then probe: stops; rapid then feed: joins
    CncSim sim = quick_sim();
    sim.input("G1Z-10F600\nG38.3Z-20F600\n");
    sim.run_for(0);
    EXPECT_LT(speed_at_joint(sim), 0.6);
    CncSim rapid = quick_sim({{110, "600"}, {111, "600"}, {112, "600"}});
    rapid.input("G0X-50\nG1X-100F600\n");
    rapid.run_for(0);
    EXPECT_NEAR(speed_at_joint(rapid), 10, 1e-6);
  }
}

TEST(CncMotion, Arcs) {
  {  // start equal to the target: a full circle
    CncSim sim = quick_sim();
    sim.input("G2X0Y0I-10F100\n");
    sim.run_for(0);
    ASSERT_EQ(sim.planner.size(), 314u);
    for (const MotionBlock& block : sim.planner) {
      EXPECT_NEAR(std::hypot(block.end[0] + 10, block.end[1]), 10, 1e-9);
    }
    EXPECT_EQ(sim.planner.back().end, (Vec3{0, 0, 0}));
    EXPECT_LT(sim.planner[1].end[1], 0);  // clockwise around (-10, 0) from (0, 0) goes down first
  }
  {  // a quarter turn of radius 1000 mm
    CncSim sim = quick_sim();
    sim.input("G3X-1000Y1000I-1000F100\n");
    sim.run_for(0);
    EXPECT_EQ(sim.planner.size(), 785u);
  }
  {  // a huge circle is capped
    CncSim sim = quick_sim();
    sim.input("G2X0I-1000000F100\n");
    sim.run_for(0);
    EXPECT_EQ(sim.planner.size(), 10000u);
  }
  {  // the radii may differ by 0.005 mm, not more
    CncSim sim = quick_sim();
    EXPECT_EQ(send(sim, "G2X-2.004I-1F100"), "ok\r\n");
    EXPECT_EQ(send(sim, "G0X0"), "ok\r\n");
    EXPECT_EQ(send(sim, "G2X-2.006I-1F100"), "error:33\r\n");
    EXPECT_EQ(send(sim, "G2X-2R-0.9F100"), "error:34\r\n");
    EXPECT_EQ(send(sim, "G18G2X-2R1F100"), "ok\r\n");  // a Z-X arc with a radius
    EXPECT_NEAR(sim.position[0], -2, 1e-9);
    EXPECT_NEAR(sim.position[1], 0, 1e-9);
  }
}

TEST(CncMotion, AlarmMidBlockTracesWhatWasDone) {
  CncSim sim = quick_sim();
  sim.input("G1X-100F600\n");
  sim.run_for(0);
  sim.raise_alarm(GrblAlarm::ResetDuringMotion, false);  // nothing travelled yet
  EXPECT_EQ(sim.trace.size(), 0u);

  send(sim, "$X");
  sim.input("G1X-100F600\n");
  sim.run_for(1000);
  double reached = sim.position[0];
  ASSERT_LT(reached, -1);
  sim.raise_alarm(GrblAlarm::ResetDuringMotion, false);
  EXPECT_TRUE(sim.planner.empty());
  EXPECT_EQ(sim.planned_end, sim.position);
  ASSERT_EQ(sim.trace.size(), 1u);
  EXPECT_EQ(sim.trace.back().to[0], reached);
  EXPECT_EQ(sim.trace.back().kind, TraceKind::Feed);
}

TEST(CncMotion, LongRunKeepsABoundedTrace) {
  CncSim sim = quick_sim();
  sim.input("G1F1000\n");
  // Written as a host does, a piece at a time: the receive buffer is bounded.
  size_t blocks = TraceRing::kDefaultCapacity + 100;
  for (size_t i = 0; i < blocks; i += 1000) {
    std::string lines;
    for (size_t k = i; k < std::min(i + 1000, blocks); ++k) lines += k % 2 ? "X0\n" : "X-1\n";
    sim.input(lines);
    sim.run_for(kForever);
  }
  EXPECT_EQ(sim.trace.size(), TraceRing::kDefaultCapacity);
  EXPECT_EQ(sim.trace.end_index(), blocks);
  EXPECT_TRUE(sim.trace.since(0).trimmed);
}

}  // namespace
}  // namespace vemro::virt
