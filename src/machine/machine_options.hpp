#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "machine/bridge.hpp"
#include "profiles/keep_out_zone.hpp"

namespace vemro::profiles {
struct DeviceProfile;
enum class Firmware : std::uint8_t;
}  // namespace vemro::profiles

namespace vemro::machine {

// How a measured tool length is applied.
enum class LengthCompensationMode : std::uint8_t {
  ShiftWorkZero = 0,
  DynamicOffset = 1,
  NoToolSetter = 2,
};

// On-lines, then off-lines.
using LinePair = std::pair<std::vector<std::string>, std::vector<std::string>>;

// Spindle maximum in rpm, then the controller S value that stands for it.
struct SpindleScaling {
  double max_rpm = 0;
  double max_s = 0;
  bool operator==(const SpindleScaling&) const = default;
};

// What a Machine is built with: time-outs, modes and the accessory lines
// taken from the machine profile. The driver never reads a profile; the link
// remakes these options when the profile or a sending mode changes.
struct MachineOptions {
  FirmwareFamily firmware_family = FirmwareFamily::Grbl;
  bool synchronous_sending = false;  // one line at a time even for GRBL
  bool verbose = false;              // echo every line sent and received
  std::uint64_t silent_link_ms = 3000;
  std::uint64_t pause_finish_ms = 10000;
  std::uint64_t spindle_warmup_ms = 4000;
  double pause_raise = 10.0;   // mm
  double plunge_feed = 300.0;  // mm/min
  double safe_height = 5.0;    // mm
  double stock_top = 0.0;      // work Z of the top of the stock
  bool stop_on_m6 = true;
  bool stop_on_m1 = true;
  bool tool_change_m6 = false;
  bool manual_spindle = false;
  std::vector<std::string> accessory_stop_lines;
  std::optional<LinePair> vacuum_lines;
  std::optional<SpindleScaling> spindle_scaling;
  std::vector<profiles::KeepOutZone> zones;  // machine coordinates
  std::array<double, 2> tool_setter_position{};
  LengthCompensationMode length_compensation = LengthCompensationMode::NoToolSetter;
  // Read the controller's startup lines ("$N") once its link opens, to name
  // one that moves the machine: GRBL and its kin have them.
  bool read_startup_lines = false;

  // The options of a profile's machine.
  static MachineOptions from_profile(const profiles::DeviceProfile& profile);

  bool operator==(const MachineOptions&) const = default;
};

// The family of translator that a profile firmware needs.
FirmwareFamily firmware_family_of(profiles::Firmware firmware);

// Splits an accessory's on and off texts at line feeds into trimmed,
// non-empty lines; none unless both lists hold a line.
std::optional<LinePair> split_command_pair(std::string_view on, std::string_view off);

// Whether any line switches coolant on (M7 or M8 before its comment): a
// controller reset or an alarm then switches such an accessory off too.
bool lines_use_coolant(std::span<const std::string> lines);

}  // namespace vemro::machine
