#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "gcode/axes.hpp"
#include "machine/machine_options.hpp"
#include "machine/settings_audit.hpp"

namespace vemro::profiles {
struct DeviceProfile;
}

namespace vemro::link {

// How one link and its driver behave. The driver is built from, and keeps,
// the `machine` head; the rest is the link's own.
struct LinkOptions {
  machine::MachineOptions machine;

  // Made from a machine profile: only then are the controller's settings
  // audited against it.
  bool made_from_profile = false;
  std::optional<double> spindle_maximum;   // the profile's s_max when above 0
  std::optional<machine::Axes> work_area;  // when all three are above 0
  bool has_positions = false;              // a tool setter or saved positions
  bool negative_machine_space = true;      // the profile's word on where X and Y lie

  std::string name = "machine";
  std::optional<std::filesystem::path> journal_folder;
  std::optional<std::filesystem::path> settings_folder;
  std::optional<std::filesystem::path> counters_file;

  std::uint64_t jog_heartbeat_limit_ms = 500;
  std::uint64_t closing_grace_ms = 5000;
  std::uint64_t connect_timeout_ms = 5000;
  // The link follows one that was lost (ConnectChoice::port_found_again):
  // a Marlin or Smoothieware board greeting on it may have restarted.
  bool port_found_again = false;

  // The options of a profile's machine, without data folders.
  static LinkOptions from_profile(const profiles::DeviceProfile& profile);
  // The same with the machine's data paths under the state folder; a
  // simulated machine is named "<name> (CNC virtuelle)" and counts no time.
  static LinkOptions for_machine(const profiles::DeviceProfile& profile, bool virtual_machine,
                                 const std::optional<std::filesystem::path>& state_folder);

  // What the settings audit compares the controller with; none unless the
  // options came from a profile.
  std::optional<machine::ProfileFacts> audit_facts() const;
};

}  // namespace vemro::link
