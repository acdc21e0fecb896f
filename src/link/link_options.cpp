/*
 * Turns a machine profile into the options of one link. for_machine builds on from_profile and
 * adds the data paths; audit_facts later gives back the profile values kept here, for the settings
 * audit.
 */
#include "link/link_options.hpp"

#include "link/data_folder.hpp"
#include "profiles/device_profile.hpp"

namespace vemro::link {

LinkOptions LinkOptions::from_profile(const profiles::DeviceProfile& profile) {
  LinkOptions options;
  options.machine = machine::MachineOptions::from_profile(profile);
  options.made_from_profile = true;
  // A value of 0 or less leaves the optional empty, so the audit gets no maximum instead of a zero
  // one.
  if (profile.s_max > 0) options.spindle_maximum = profile.s_max;
  const auto& area = profile.work_area;
  // One axis at 0 drops the whole area: 300 x 200 x 0 leaves work_area empty, not partly filled.
  if (area[0] > 0 && area[1] > 0 && area[2] > 0) options.work_area = machine::Axes{area[0], area[1], area[2]};
  options.has_positions = profile.tool_setter.has_value() || !profile.positions.empty();
  options.negative_machine_space = profile.negative_machine_space;
  options.name = profile.name;
  return options;
}

LinkOptions LinkOptions::for_machine(const profiles::DeviceProfile& profile, bool virtual_machine,
                                     const std::optional<std::filesystem::path>& state_folder) {
  LinkOptions options = from_profile(profile);
  const auto folders = data_folder::for_machine(state_folder, profile, virtual_machine);
  options.journal_folder = folders.journal;
  options.settings_folder = folders.settings;
  if (virtual_machine) {
    // Replaces the plain name that from_profile set.
    options.name = profile.name + " (CNC virtuelle)";
  } else {
    options.counters_file = folders.counters_file;
  }
  return options;
}

std::optional<machine::ProfileFacts> LinkOptions::audit_facts() const {
  if (!made_from_profile) return std::nullopt;
  return machine::ProfileFacts{spindle_maximum, work_area, has_positions, negative_machine_space};
}

}  // namespace vemro::link
