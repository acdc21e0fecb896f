#include <gtest/gtest.h>

#include <fmt/format.h>

#include "sim_fixture.hpp"
#include "virtual/cnc_sim.hpp"

namespace vemro::virt {
namespace {

using testing::kForever;
using testing::plain_setup;
using testing::quiet_sim;
using testing::router_setup;
using testing::send;

TEST(CncHoming, HomesZThenXY) {
  CncSim sim = quiet_sim(router_setup());
  EXPECT_EQ(sim.position + sim.carriage_offset, (Vec3{-150, -90, -9}));  // not where it believes
  sim.settings.set_text(27, "1");
  sim.input("$H\n");
  sim.run_for(0);
  EXPECT_EQ(sim.state, CncState::Home);
  ASSERT_EQ(sim.planner.size(), 2u);
  EXPECT_EQ(sim.planner[0].end, (Vec3{0, 0, 9}));  // Z alone, to its switch at physical 0
  EXPECT_FALSE(sim.planner[0].flag);
  EXPECT_TRUE(sim.planner[1].flag);
  EXPECT_EQ(sim.take_output(), "");  // answered when the cycle ends
  sim.run_for(kForever);
  EXPECT_EQ(sim.take_output(), "ok\r\n");
  EXPECT_EQ(sim.position, (Vec3{-299, -179, -1}));
  EXPECT_EQ(sim.carriage_offset, (Vec3{0, 0, 0}));
  EXPECT_EQ(sim.homed, (std::array<bool, 3>{true, true, true}));
  EXPECT_EQ(sim.state, CncState::Idle);
  EXPECT_EQ(sim.trace.back().kind, TraceKind::Homing);
}

TEST(CncHoming, SingleAxisAndRefusals) {
  CncSim sim = quiet_sim(router_setup());
  sim.input("$HZ\n");
  sim.run_for(0);
  ASSERT_EQ(sim.planner.size(), 1u);
  EXPECT_TRUE(sim.planner[0].flag);
  sim.run_for(kForever);
  EXPECT_EQ(sim.homed, (std::array<bool, 3>{false, false, true}));
  EXPECT_EQ(sim.carriage_offset, (Vec3{-150, -90, 0}));

  sim.start_homing("$HA");  // any other letter homes every axis
  EXPECT_EQ(sim.planner.size(), 2u);

  CncSim off = quiet_sim(plain_setup());
  EXPECT_EQ(send(off, "$H"), "error:5\r\n");
  CncSim door = quiet_sim(router_setup());
  door.input("\x84");
  EXPECT_EQ(send(door, "$H"), "error:13\r\n");
}

// Where each firmware puts a homed axis and its soft limits, on the router
// (X and Y homing towards negative, $23=3; travel 300 x 180 x 45; pull-off
// 1 mm): homed, then machine moves to just inside and just outside each
// end of every axis, soft limits on.
struct SpaceCase {
  const char* firmware;
  GrblBuild build;
  bool fluid_nc;
  std::vector<std::pair<uint32_t, std::string>> settings;
  Vec3 homed;  // the machine position after $H
  std::array<std::array<double, 2>, 3> span;
};

CncSim built_as(const SpaceCase& c) {
  SimSetup setup = router_setup();
  setup.grbl = c.build;
  for (const auto& setting : c.settings) setup.settings.push_back(setting);
  setup.settings.emplace_back(27, "1");
  setup.settings.emplace_back(20, "1");
  CncSim sim(setup);
  if (c.fluid_nc) sim.set_banner(std::string(CncSim::kFluidNcBanner));
  sim.take_output();
  return sim;
}

TEST(CncMachineSpace, EachFirmwarePutsTheHomedAxesWhereItsSourceDoes) {
  const SpaceCase cases[] = {
      {"GRBL 1.1h as usually built", {}, false, {}, {-299, -179, -1}, {{{-300, 0}, {-180, 0}, {-45, 0}}}},
      {"GRBL with HOMING_FORCE_SET_ORIGIN",
       {.homing_force_set_origin = true},
       false,
       {},
       {0, 0, 0},
       {{{0, 300}, {0, 180}, {-45, 0}}}},
      {"grblHAL, bit 3 of $22 clear", {.grbl_hal = true}, false, {}, {-299, -179, -1}, {{{-300, 0}, {-180, 0}, {-45, 0}}}},
      {"grblHAL, bit 3 of $22 set",
       {.grbl_hal = true},
       false,
       {{22, "9"}},
       {0, 0, 0},
       {{{0, 300}, {0, 180}, {-45, 0}}}},
      {"FluidNC, mpos_mm 0 (its example configurations)", {}, true, {}, {0, 0, 0}, {{{0, 300}, {0, 180}, {-45, 0}}}},
      {"FluidNC, mpos_mm 10, -5, 2",
       {.homing_mpos = {10, -5, 2}},
       true,
       {},
       {10, -5, 2},
       {{{10, 310}, {-5, 175}, {-43, 2}}}},
  };
  for (const SpaceCase& c : cases) {
    SCOPED_TRACE(c.firmware);
    CncSim sim = built_as(c);
    const Vec3 physical_before = sim.position + sim.carriage_offset;
    EXPECT_EQ(send(sim, "$H").ends_with("ok\r\n"), true);
    EXPECT_EQ(sim.position, c.homed);
    // The carriage stands where homing leaves it whatever the firmware
    // calls that place: pulled off the X and Y switches at the negative
    // end, and off the Z switch at the top.
    EXPECT_EQ(sim.position + sim.carriage_offset, (Vec3{-299, -179, -1}));
    EXPECT_NE(physical_before, sim.position + sim.carriage_offset);
    for (int axis = 0; axis < 3; ++axis) {
      const auto [low, high] = sim.machine_span(axis);
      EXPECT_EQ(low, c.span[axis][0]) << axis;
      EXPECT_EQ(high, c.span[axis][1]) << axis;
      const char letter = "XYZ"[axis];
      for (const double inside : {low + 0.5, high - 0.5}) {
        EXPECT_EQ(send(sim, fmt::format("$J=G53 G21 {}{} F5000", letter, inside)), "ok\r\n") << inside;
        EXPECT_NEAR(sim.position[axis], inside, 1e-9);
      }
      for (const double outside : {low - 0.5, high + 0.5}) {
        EXPECT_EQ(send(sim, fmt::format("$J=G53 G21 {}{} F5000", letter, outside)), "error:15\r\n") << outside;
      }
    }
    // A soft limit is the firmware's space too: a G-code move past it.
    EXPECT_EQ(send(sim, fmt::format("G53 G0 X{}", c.span[0][0] - 1)), "ALARM:2\r\n[MSG:Reset to continue]\r\n");
  }
}

// X homed toward its positive end with no pull-off: the carriage at its switch.
CncSim at_x_switch(const char* hard_limits) {
  CncSim sim = quiet_sim(plain_setup({{21, hard_limits}}));
  sim.carriage_offset = {0, 0, 0};
  return sim;
}

TEST(CncEndStops, CarriageStopsWhileTheControllerCounts) {
  CncSim sim = at_x_switch("0");
  EXPECT_EQ(send(sim, "G0X5"), "ok\r\n");
  EXPECT_EQ(sim.position[0], 5);
  EXPECT_EQ(sim.carriage_offset[0], -3);  // held at +2
  sim.input("?");
  EXPECT_NE(sim.take_output().find("|Pn:X|"), std::string::npos);
}

TEST(CncEndStops, HardLimitTripsJustPastTheSwitch) {
  CncSim sim = at_x_switch("1");
  EXPECT_EQ(send(sim, "G0X5"), "ok\r\nALARM:1\r\n[MSG:Reset to continue]\r\n");
  EXPECT_NEAR(sim.position[0], 0.05 + 1e-6, 1e-9);
  EXPECT_TRUE(sim.reset_required);

  CncSim slow = at_x_switch("1");  // in small steps the trip comes at the step that crosses
  slow.input("G1X5F60\n");
  slow.run_for(5000);
  EXPECT_EQ(slow.state, CncState::Alarm);
  EXPECT_GT(slow.position[0], 1e-6);
  EXPECT_LE(slow.position[0], 0.05 + 1e-6 + 1e-9);
}

TEST(CncProbing, ContactAtTheSurface) {
  CncSim sim = quiet_sim(router_setup());
  send(sim, "$X");
  // Physical Z -9, stock top -24.75: the tip touches 15.75 mm lower.
  EXPECT_EQ(send(sim, "G38.2Z-50F100"), "[PRB:0.000,0.000,-15.750:1]\r\nok\r\n");
  EXPECT_NEAR(sim.position[2], -15.75, 1e-12);
  EXPECT_EQ(sim.state, CncState::Idle);
  EXPECT_TRUE(sim.probe_succeeded);
  EXPECT_EQ(sim.trace.back().kind, TraceKind::Probe);

  EXPECT_EQ(send(sim, "G38.2Z-60F100"), "ALARM:4\r\nok\r\n");  // already touching
  send(sim, "$X");
  EXPECT_EQ(send(sim, "G38.4Z-5F100"), "[PRB:0.000,0.000,-15.750:1]\r\nok\r\n");  // lifts off
  EXPECT_EQ(send(sim, "G38.4Z0F100"), "ALARM:4\r\nok\r\n");                         // away while in the air
}

TEST(CncProbing, MissedProbes) {
  CncSim sim = quiet_sim(router_setup());
  send(sim, "$X");
  EXPECT_EQ(send(sim, "G38.2Z-5F100"), "ALARM:5\r\n[PRB:0.000,0.000,-5.000:0]\r\nok\r\n");
  EXPECT_EQ(sim.state, CncState::Alarm);
  send(sim, "$X");
  EXPECT_EQ(send(sim, "G38.3Z-6F100"), "[PRB:0.000,0.000,-6.000:0]\r\nok\r\n");
  EXPECT_EQ(sim.state, CncState::Idle);
}

TEST(CncProbing, ToolSetterAndToolLength) {
  SimSetup setup = router_setup();
  setup.tool_setter = ToolSetterDisc{-100, -50, -18, 15};
  setup.initial_carriage_offset = {0, 0, 0};
  CncSim sim = quiet_sim(setup);
  EXPECT_EQ(sim.surface_at(-100, -35), -18);  // on the rim
  EXPECT_EQ(sim.surface_at(-100, -34.9), -24.75);
  send(sim, "$X");
  send(sim, "G0X-100Y-50");
  send(sim, "T2");  // 1.5 mm long: touches 1.5 mm higher
  EXPECT_EQ(send(sim, "G38.2Z-40F200"), "[PRB:-100.000,-50.000,-16.500:1]\r\nok\r\n");
}

}  // namespace
}  // namespace vemro::virt
