/*
 * Pins down how a device profile becomes the options the machine driver works with. Most tests
 * fill a DeviceProfile, pass it through MachineOptions::from_profile and compare the resulting
 * fields, with emphasis on values that must be replaced, clamped or dropped on the way. The rest
 * call the free helpers for firmware families, command pairs and coolant detection directly. No
 * controller is involved, and the tests share no state, so they can run in any order.
 */
#include "machine/machine_options.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "profiles/device_profile.hpp"

namespace vemro::machine {
namespace {

using profiles::DeviceProfile;
using profiles::Firmware;

// Firmware without a family of its own, such as linux_cnc and generic, has to land in Grbl.
TEST(MachineOptions, FamilyOfEachFirmware) {
  struct Case {
    Firmware firmware;
    FirmwareFamily family;
  };
  const Case cases[] = {
      {Firmware::grbl, FirmwareFamily::Grbl},
      {Firmware::fluid_nc, FirmwareFamily::Grbl},
      {Firmware::smoothieware, FirmwareFamily::Smoothieware},
      {Firmware::marlin, FirmwareFamily::Marlin},
      {Firmware::duet_rrf, FirmwareFamily::Duet},
      {Firmware::linux_cnc, FirmwareFamily::Grbl},
      {Firmware::generic, FirmwareFamily::Grbl},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ lets the loop go on after a mismatch, so the printed enum number tells which row
    // failed.
    EXPECT_EQ(firmware_family_of(c.firmware), c.family) << static_cast<int>(c.firmware);
  }
}

TEST(MachineOptions, FromAProfile) {
  DeviceProfile profile;
  profile.firmware = Firmware::marlin;
  profile.transfer_mode = profiles::TransferMode::synchronous;
  // 2.5004 s is 2500.4 ms; the options hold whole milliseconds, so 2500 is expected.
  profile.spindle_warmup = 2.5004;
  profile.tool_change = profiles::ToolChange::m6;
  profile.manual_spindle = true;
  profile.accessories.has_vacuum = true;
  // Split at line breaks, trimmed and rid of its blank line, this text must give exactly two
  // commands, "M64 P1" and "M8".
  profile.accessories.vacuum_on = " M64 P1 \n\nM8";
  profile.accessories.vacuum_off = "M65 P1";
  profile.s_max = 24000;
  profile.tool_setter = profiles::ToolSetter{};
  profile.tool_setter->position = {-5, -7};
  profile.tool_setter->compensation = profiles::LengthCompensation::dynamic_offset;
  profile.keep_out.push_back(profiles::KeepOutZone{});

  const MachineOptions options = MachineOptions::from_profile(profile);
  EXPECT_EQ(options.firmware_family, FirmwareFamily::Marlin);
  EXPECT_TRUE(options.synchronous_sending);
  EXPECT_FALSE(options.verbose);
  EXPECT_EQ(options.spindle_warmup_ms, 2500u);
  EXPECT_TRUE(options.tool_change_m6);
  EXPECT_TRUE(options.manual_spindle);
  EXPECT_EQ(options.accessory_stop_lines, std::vector<std::string>{"M65 P1"});
  // An assertion, because the next line dereferences the optional.
  ASSERT_TRUE(options.vacuum_lines);
  EXPECT_EQ(options.vacuum_lines->first, (std::vector<std::string>{"M64 P1", "M8"}));
  EXPECT_EQ(options.spindle_scaling, (SpindleScaling{24000, 24000}));
  EXPECT_EQ(options.zones.size(), 1u);
  EXPECT_EQ(options.tool_setter_position, (std::array<double, 2>{-5, -7}));
  EXPECT_EQ(options.length_compensation, LengthCompensationMode::DynamicOffset);
  // The constants.
  EXPECT_EQ(options.silent_link_ms, 3000u);
  EXPECT_EQ(options.pause_finish_ms, 10000u);
  EXPECT_EQ(options.pause_raise, 10.0);
  EXPECT_EQ(options.plunge_feed, 300.0);
}

TEST(MachineOptions, WarmupAndSpindleScalingEdges) {
  struct Warmup {
    double seconds;
    std::uint64_t ms;
  };
  // Zero is a valid warm-up and stays zero, while negative and non-finite times fall back to 4000
  // ms. Converting those to an unsigned integer unchecked would be undefined behaviour.
  for (const auto& c : {Warmup{0, 0}, Warmup{-1, 4000}, Warmup{NAN, 4000}, Warmup{INFINITY, 4000}}) {
    DeviceProfile profile;
    profile.spindle_warmup = c.seconds;
    EXPECT_EQ(MachineOptions::from_profile(profile).spindle_warmup_ms, c.ms) << c.seconds;
  }

  struct Scaling {
    double s_max;
    std::optional<double> rpm_max;
    std::optional<SpindleScaling> expected;
  };
  // Each expected pair is the spindle speed in rpm, then the S value that stands for it. A
  // positive spindle_rpm_max wins, so 255 with 18000 gives {18000, 255}. Without a usable one, an
  // s_max above 1000 is itself taken as rpm, and one up to 1000 is paired with 10000 rpm. An s_max
  // of zero or NaN gives no scaling, even when the rpm is known.
  const Scaling cases[] = {
      {1000, std::nullopt, SpindleScaling{10000, 1000}},  // an S range, not rpm
      {1000.1, std::nullopt, SpindleScaling{1000.1, 1000.1}},
      {255, 18000.0, SpindleScaling{18000, 255}},
      {255, -1.0, SpindleScaling{10000, 255}},
      {0, 18000.0, std::nullopt},
      {NAN, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    DeviceProfile profile;
    profile.s_max = c.s_max;
    profile.spindle_rpm_max = c.rpm_max;
    EXPECT_EQ(MachineOptions::from_profile(profile).spindle_scaling, c.expected) << c.s_max;
  }

  const MachineOptions plain = MachineOptions::from_profile(DeviceProfile{});
  EXPECT_EQ(plain.length_compensation, LengthCompensationMode::NoToolSetter);
  EXPECT_FALSE(plain.vacuum_lines);
}

// The driver's keep-out checks add a zone's margin to the tool radius: a
// negative margin taken as it came would shrink the clearance, or let a
// move into the zone's centre pass.
TEST(MachineOptions, TheProfilesZonesReachTheDriverNormalised) {
  DeviceProfile profile;
  profiles::KeepOutZone clamp;
  clamp.name = "  Clamp ";
  // Negative sizes extend back from the corner: from 10 by -5 spans 5 to 10, hence the same area
  // written as corner 5, 5 and size 5, 5.
  clamp.shape = profiles::ZoneShape{profiles::ZoneShape::Rect{10, 10, -5, -5}};
  clamp.margin = -10;
  profiles::KeepOutZone vice;  // drawn without a width: it protects nothing
  vice.shape = profiles::ZoneShape{profiles::ZoneShape::Rect{0, 0, 0, 5}};
  profiles::KeepOutZone pin;
  pin.shape = profiles::ZoneShape{profiles::ZoneShape::Circle{1, 2, -3}};
  // Margins are clamped at both ends: 250 comes down to 100, as the clamp's -10 comes up to 0.
  pin.margin = 250;
  profile.keep_out = {clamp, vice, pin};

  const MachineOptions options = MachineOptions::from_profile(profile);
  // The vice is dropped and the order kept, so the pin moves up to index 1.
  ASSERT_EQ(options.zones.size(), 2u);
  EXPECT_EQ(options.zones[0].name, "Clamp");
  EXPECT_EQ(options.zones[0].margin, 0);
  EXPECT_EQ(options.zones[0].shape, (profiles::ZoneShape{profiles::ZoneShape::Rect{5, 5, 5, 5}}));
  EXPECT_EQ(options.zones[1].margin, 100);
  EXPECT_EQ(options.zones[1].shape, (profiles::ZoneShape{profiles::ZoneShape::Circle{1, 2, 3}}));
}

TEST(MachineOptions, AccessoryLineHelpers) {
  // A blank half means no pair at all, even though the other half holds a command.
  EXPECT_FALSE(split_command_pair("M7", " \n "));
  EXPECT_EQ(split_command_pair("M7\r\nG4 P1", "M9"), (LinePair{{"M7", "G4 P1"}, {"M9"}}));

  struct Case {
    std::vector<std::string> lines;
    bool coolant;
  };
  // The whole number after M decides, so M78 is not M7, while a space or a leading zero makes no
  // difference. Text in either comment style is ignored, and one coolant word in any of the lines
  // is enough.
  const Case cases[] = {
      {{"M64 P1"}, false}, {{"m 8"}, true},      {{"G4 P1", "M07"}, true},
      {{"M78"}, false},    {{"M3 ; M8"}, false}, {{"M3 (M7)"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(lines_use_coolant(c.lines), c.coolant) << c.lines.front();
}

}  // namespace
}  // namespace vemro::machine
