#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace vemro::profiles {
struct DeviceProfile;
}

// Where one machine keeps its files under the hub's state folder. Without a
// state folder a machine keeps no files at all.
namespace vemro::data_folder {

inline constexpr std::string_view kJournal = "journal";
inline constexpr std::string_view kSettingsBackups = "Réglages des contrôleurs";
inline constexpr std::string_view kInterruptedJobs = "Jobs interrompus";
inline constexpr std::string_view kCounters = "Compteurs";

struct MachineFolders {
  std::optional<std::filesystem::path> settings;     // controller settings backups
  std::optional<std::filesystem::path> interrupted;  // the interrupted job's files
  std::optional<std::filesystem::path> counters_file;
  std::optional<std::filesystem::path> journal;  // shared by every machine
};

// The folders of a machine; a simulated machine's backups and interrupted
// job are kept apart from the real one's, its counters file is the same.
MachineFolders for_machine(const std::optional<std::filesystem::path>& state_folder,
                           const profiles::DeviceProfile& profile, bool virtual_machine);

// "Compteurs/<real machine's slug>.json".
std::filesystem::path counters_file(const std::filesystem::path& state_folder, const profiles::DeviceProfile& profile);

}  // namespace vemro::data_folder
