#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io_error.hpp"
#include "profiles/settings_dump.hpp"

namespace vemro::machine {
class GrblSettings;
}

namespace vemro::station {

// One backup of a controller's `$` settings: a text file in the machine's
// backup folder, named "origine-<name slug>-<UTC ms>.txt" for the first
// backup of a machine (kept for good) and "reglages-<name slug>-<UTC ms>.txt"
// for the later ones (the newest 20 kept).
struct SettingsBackup {
  std::filesystem::path file;
  std::uint64_t stamp = 0;  // UTC ms since 1970
  std::size_t count = 0;    // settings in the file
  bool origin = false;      // named "origine-..."
  bool original = false;    // the listing's one original
  // Why the file gives no settings (unreadable, not UTF-8); such a backup
  // is listed all the same, so that a damaged newest or original backup
  // never silently hands its place to another.
  std::optional<std::string> damage;
  bool operator==(const SettingsBackup&) const = default;

  static constexpr std::size_t kRegularKept = 20;

  // The machine's name as file names hold it: ASCII letters lower-cased,
  // digits kept, each run of anything else one '-', no '-' at either end;
  // "machine" when nothing is left.
  static std::string name_slug(std::string_view machine_name);

  // Keeps a copy of the settings unless they match the newest backup of
  // the same machine name: gives the new file, none when nothing was
  // written, or the file error, its text naming the file.
  static platform::IoResult<std::optional<std::filesystem::path>> save(const std::filesystem::path& folder,
                                                                       std::string_view machine_name,
                                                                       const machine::GrblSettings& settings,
                                                                       std::uint64_t now_ms);

  // The backups of the machine's folder, newest first, the original one
  // marked; empty without a folder. The error is a text for the user.
  static std::expected<std::vector<SettingsBackup>, std::string> list(
      const std::optional<std::filesystem::path>& folder);

  // Every backup file of the folder (any machine name), newest first; a
  // folder that does not exist has none.
  static platform::IoResult<std::vector<SettingsBackup>> scan_folder(const std::filesystem::path& folder);

  // The settings a backup file holds.
  static platform::IoResult<grbl_settings::SettingsMap> read_settings(const std::filesystem::path& file);

  static std::string not_found_message();
  static std::string unreadable_message(std::string_view error_text);
};

}  // namespace vemro::station
