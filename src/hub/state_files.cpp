#include "hub/state_files.hpp"

#include "i18n/text.hpp"
#include "i18n/trim.hpp"
#include "json/value.hpp"
#include "net/utf8_lossy.hpp"
#include "platform/environment.hpp"
#include "platform/private_file.hpp"
#include "platform/regular_file.hpp"
#include "profiles/profile_reader.hpp"
#include "profiles/store_file.hpp"

namespace vemro::state_files {

namespace {

// The file as UTF-8 text; none when it cannot be read or is not UTF-8.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  auto bytes = platform::read_regular_file(path);
  if (!bytes || !net::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

std::string unreadable() { return std::string(i18n::text("fichier de machine illisible", "unreadable machine file")); }

}  // namespace

Folders folders(const std::optional<std::filesystem::path>& data_folder) {
  if (data_folder) return {*data_folder};
  // An empty value would name the working folder: it counts as unset.
  if (auto state = platform::environment_variable("STATE_DIRECTORY"); state && !state->empty()) {
    return {std::filesystem::path(*state)};
  }
  if (auto user = platform::user_state_folder()) return {*user / "Vemro Link"};
  return {};
}

std::optional<std::string> read_code(const Folders& folders) {
  for (const auto& folder : folders) {
    const auto text = read_text(folder / kCodeFile);
    if (!text) continue;
    const std::string_view code = i18n::trim(*text);
    if (code.empty()) return std::nullopt;
    return std::string(code);
  }
  return std::nullopt;
}

bool write_file(const Folders& folders, std::string_view name, std::string_view bytes) {
  for (const auto& folder : folders) {
    if (!platform::create_private_folders(folder)) continue;
    if (platform::replace_private_file(folder / name, bytes)) return true;
  }
  return false;
}

bool save_code(const Folders& folders, std::string_view code) {
  return write_file(folders, kCodeFile, std::string(code) + "\n");
}

std::optional<profiles::DeviceProfile> load_machine(const Folders& folders) {
  for (const auto& folder : folders) {
    const auto text = read_text(folder / kMachineFile);
    if (!text) continue;
    auto profile = parse_machine_file(*text);
    if (!profile) return std::nullopt;
    return std::move(*profile);
  }
  return std::nullopt;
}

std::expected<profiles::DeviceProfile, std::string> parse_machine_file(std::string_view text) {
  const auto value = json::parse_value(text);
  if (!value) return std::unexpected(unreadable());
  if (value->is_object() && value->contains("devices")) {
    auto store = profiles::StoreFile::parse(text);
    if (!store) return std::unexpected(unreadable());
    const auto& devices = store->store.devices;
    if (devices.empty()) {
      return std::unexpected(
          std::string(i18n::text("fichier de machine sans machine", "machine file without a machine")));
    }
    const profiles::DeviceProfile* active = store->store.active_profile();
    return active ? *active : devices.front();
  }
  if (!value->is_object() && !value->is_array()) return std::unexpected(unreadable());
  auto profile = profiles::profile_from_json_value(*value);
  if (!profile) return std::unexpected(unreadable());
  return std::move(*profile);
}

std::optional<std::filesystem::path> writable_folder(const Folders& folders) {
  for (const auto& folder : folders) {
    if (!platform::create_private_folders(folder)) continue;
    if (platform::probe_writable(folder, kWriteProbe)) return folder;
  }
  return std::nullopt;
}

}  // namespace vemro::state_files
