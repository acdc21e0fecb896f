/*
 * Checks the translation of a device profile into the set-up of a simulated controller: settings
 * as numbered text, carriage offset, stock height, tools, card files and planner size. The first
 * two tests read the set-up itself; the last builds a CncSim from one and drives it through its
 * greeting, a status query and homing.
 */
#include "virtual/setup_from_profile.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "virtual/cnc_sim.hpp"

namespace vemro::virt {
namespace {

using profiles::DeviceProfile;
using profiles::Firmware;

std::string setting(const SimSetup& setup, uint32_t number) {
  for (const auto& [n, text] : setup.settings) {
    if (n == number) return text;
  }
  // A text no setting holds, so an absent number fails the comparison and shows up in its message
  // instead of passing for an empty value.
  return "(missing)";
}

TEST(SetupFromProfile, UnusableValuesTakeDefaults) {
  DeviceProfile profile;
  profile.work_area = {0, 0, 0};
  profile.s_max = -1;
  // Each axis is judged alone: infinity and 0 fall back to 1000, while the usable 800 is kept.
  profile.max_rate = {std::numeric_limits<double>::infinity(), 0, 800};
  profile.acceleration = {std::numeric_limits<double>::quiet_NaN(), 20, 30};
  SimSetup setup = setup_from_profile(profile);
  EXPECT_EQ(setting(setup, 130), "300.000");
  EXPECT_EQ(setting(setup, 131), "180.000");
  EXPECT_EQ(setting(setup, 132), "45.000");
  EXPECT_EQ(setting(setup, 30), "10000");
  EXPECT_EQ(setting(setup, 110), "1000.000");
  EXPECT_EQ(setting(setup, 111), "1000.000");
  EXPECT_EQ(setting(setup, 112), "800.000");
  EXPECT_EQ(setting(setup, 120), "50.000");
  EXPECT_EQ(setting(setup, 121), "20.000");
  // With the default 300 x 180 x 45 travel, this is half of X, half of Y and a fifth of Z, all
  // negative.
  EXPECT_EQ(setup.initial_carriage_offset, (Vec3{-150, -90, -9}));
  EXPECT_DOUBLE_EQ(setup.stock_top, -24.75);
  // Four single settings ($21, $22, $23, $30) plus rate, acceleration and travel for three axes: 4
  // + 9 = 13.
  EXPECT_EQ(setup.settings.size(), 13u);
  EXPECT_EQ(setup.settings[0], (std::pair<uint32_t, std::string>{21, "1"}));
  EXPECT_EQ(setup.settings[1], (std::pair<uint32_t, std::string>{22, "1"}));
  EXPECT_FALSE(setup.tool_setter);
}

TEST(SetupFromProfile, ValuesAndFirmwareChoices) {
  DeviceProfile profile;
  profile.s_max = 24000;
  profile.machine_zero = profiles::MachineZero::rear_right;
  profile.tool_setter = profiles::ToolSetter{};
  profile.tool_setter->position = {-20, -30};
  profile.post.has_atc = true;
  SimSetup grbl = setup_from_profile(profile);
  EXPECT_EQ(setting(grbl, 30), "24000");
  EXPECT_EQ(setting(grbl, 23), "0");
  EXPECT_EQ(grbl.planner_size, 15u);
  EXPECT_TRUE(grbl.sd_files.empty());
  EXPECT_FALSE(grbl.atc_fitted);  // only grblHAL drives a tool changer
  ASSERT_TRUE(grbl.tool_setter);
  EXPECT_EQ(*grbl.tool_setter, (ToolSetterDisc{-20, -30, -0.4 * 50, 15}));
  ASSERT_GE(grbl.tool_lengths.size(), 5u);
  // Tool numbers start at 1, hence i + 1. The four lengths repeat, so tool 5 has tool 1's 0.0
  // again.
  for (int i = 0; i < 5; ++i) {
    constexpr double kExpected[] = {0.0, 1.5, -2.0, 3.25, 0.0};
    EXPECT_EQ(grbl.tool_lengths[i], (std::pair<uint32_t, double>{i + 1, kExpected[i]}));
  }

  // The same profile goes on with `has_atc` still set, so the firmware alone turns the tool
  // changer on.
  profile.firmware = Firmware::grbl_hal;
  profile.machine_zero = profiles::MachineZero::front_left;
  SimSetup hal = setup_from_profile(profile);
  EXPECT_EQ(hal.planner_size, 35u);
  EXPECT_EQ(hal.sd_files.size(), 2u);
  EXPECT_TRUE(hal.atc_fitted);
  // Bits 0 and 1 send X and Y homing toward their negative ends; with the zero at the rear right
  // the mask was 0.
  EXPECT_EQ(setting(hal, 23), "3");

  profile.firmware = Firmware::fluid_nc;
  EXPECT_EQ(setup_from_profile(profile).sd_files.size(), 2u);
  EXPECT_EQ(sim_kind_for(Firmware::fluid_nc), SimKind::FluidNc);
  EXPECT_EQ(sim_kind_for(Firmware::grbl_stm), SimKind::Grbl);
  EXPECT_EQ(sim_kind_for(Firmware::duet_rrf), SimKind::Duet);
}

TEST(SetupFromProfile, BuildsAMachineThatAsksForHoming) {
  DeviceProfile profile;
  profile.work_area = {300, 180, 45};
  CncSim sim(setup_from_profile(profile));
  EXPECT_EQ(sim.take_output(), "\r\nGrbl 1.1h ['$' for help]\r\n[MSG:'$H'|'$X' to unlock]\r\n");
  // "?" is a realtime byte: it is answered with no line end and no simulated time run.
  sim.input("?");
  EXPECT_EQ(sim.take_output(),
            "<Alarm|MPos:0.000,0.000,0.000|Bf:15,128|FS:0,0|WCO:0.000,0.000,0.000|Ov:100,100,100>\r\n");
  sim.input("$H\n");
  // An infinite duration runs the machine until it comes to rest, so the homing cycle is over
  // before the output is read.
  sim.run_for(std::numeric_limits<double>::infinity());
  EXPECT_EQ(sim.take_output(), "ok\r\n");
  // Homing ends 1 mm off each switch: X and Y at their negative ends, -300 + 1 and -180 + 1, Z at
  // the top, 0 - 1.
  EXPECT_EQ(sim.position, (Vec3{-299, -179, -1}));
}

}  // namespace
}  // namespace vemro::virt
