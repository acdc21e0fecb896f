#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gcode/axes.hpp"
#include "gcode/machine_space.hpp"
#include "machine/controller_settings.hpp"

namespace vemro::machine {

// What the settings audit compares the controller with, taken from the
// machine profile by the link.
struct ProfileFacts {
  std::optional<double> spindle_max_rpm;
  std::optional<Axes> work_area;        // present only when all three are above 0
  bool relies_on_machine_zero = false;  // a tool setter or saved positions
  // The profile's negative_machine_space: X and Y run below machine 0.
  bool negative_machine_space = true;
  bool operator==(const ProfileFacts&) const = default;
};

// A cure for a finding: write this value to this setting.
struct SettingFix {
  std::uint32_t setting = 0;
  std::string value;
  bool operator==(const SettingFix&) const = default;
};

// One finding of the settings audit.
struct StationFinding {
  enum Severity : std::uint8_t { Blocking = 0, Warning = 1 };

  std::string message;  // in the language of the moment
  std::optional<SettingFix> fix;
  std::uint32_t setting = 0;
  Severity severity = Warning;
  bool align_profile = false;  // gone once the profile matches the controller
  bool operator==(const StationFinding&) const = default;
};

// Checks the controller's settings against the profile: laser mode, spindle
// maximum, travel, where the controller puts X and Y (`space`, when it has
// told it) against the profile's negative_machine_space, homing, soft
// limits without homing, in that order. No facts, no audit.
std::vector<StationFinding> audit(const GrblSettings& settings, const std::optional<ProfileFacts>& facts,
                                  const std::optional<MachineSpace>& space = std::nullopt);

}  // namespace vemro::machine
