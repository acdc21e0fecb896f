/*
 * Works out where a machine's files go by joining the state folder, a fixed folder name and a slug
 * made from the profile's id. It only builds paths and creates no folder.
 */
#include "link/data_folder.hpp"

#include "profiles/device_profile.hpp"
#include "records/machine_slug.hpp"

namespace vemro::data_folder {

namespace {

// Folder names are UTF-8 whatever the locale.
std::filesystem::path utf8(std::string_view name) {
  // Built from char8_t, the name is read as UTF-8. From plain char, Windows would read the
  // accented letters of "Réglages des contrôleurs" in its own code page.
  return std::filesystem::path(std::u8string(name.begin(), name.end()));
}

}  // namespace

MachineFolders for_machine(const std::optional<std::filesystem::path>& state_folder,
                           const profiles::DeviceProfile& profile, bool virtual_machine) {
  if (!state_folder) return {};
  const std::string slug = station::machine_slug(profile.id, virtual_machine);
  MachineFolders folders;
  folders.settings = *state_folder / utf8(kSettingsBackups) / slug;
  folders.interrupted = *state_folder / utf8(kInterruptedJobs) / slug;
  folders.counters_file = counters_file(*state_folder, profile);
  folders.journal = *state_folder / utf8(kJournal);
  return folders;
}

std::filesystem::path counters_file(const std::filesystem::path& state_folder, const profiles::DeviceProfile& profile) {
  return state_folder / utf8(kCounters) / (station::machine_slug(profile.id, false) + ".json");
}

}  // namespace vemro::data_folder
