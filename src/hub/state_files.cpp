#include "hub/state_files.hpp"

#include "base/utf8.hpp"
#include "codec/profile_json.hpp"
#include "i18n/text.hpp"
#include "i18n/trim.hpp"
#include "platform/environment.hpp"
#include "platform/file_ops.hpp"

namespace vemro::state_files {

namespace {

// The file as UTF-8 text; none when it cannot be read or is not UTF-8.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  auto bytes = platform::read_file(path);
  if (!bytes || !base::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

// Moves an unreadable machine file aside; the line that says where.
std::string set_aside(const std::filesystem::path& file, std::string_view reason) {
  const std::filesystem::path aside = file.parent_path() / kUnreadableMachineFile;
  if (auto moved = platform::move_aside(file, aside); !moved) {
    return i18n::format("{} : {} — impossible de le mettre de côté ({})", "{}: {} — could not be set aside ({})",
                        file.string(), reason, moved.error().text);
  }
  return i18n::format("{} : {} — mis de côté sous {}", "{}: {} — set aside as {}", file.string(), reason,
                      aside.string());
}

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
    if (!platform::create_folders(folder, platform::FileAccess::Private)) continue;
    if (platform::replace_file(folder / name, bytes, platform::FileAccess::Private)) return true;
  }
  return false;
}

bool save_code(const Folders& folders, std::string_view code) {
  return write_file(folders, kCodeFile, std::string(code) + "\n");
}

bool save_profile(const Folders& folders, const profiles::DeviceProfile& profile) {
  return write_file(folders, kMachineFile, codec::machine_file_text(profile));
}

KeptMachine load_machine(const Folders& folders) {
  for (const auto& folder : folders) {
    const std::filesystem::path file = folder / kMachineFile;
    auto bytes = platform::read_file(file);
    if (!bytes) continue;
    auto profile = parse_machine_file(*bytes);
    if (!profile) return KeptMachine{std::nullopt, set_aside(file, profile.error())};
    return KeptMachine{std::move(*profile), std::nullopt};
  }
  return {};
}

std::expected<profiles::DeviceProfile, std::string> parse_machine_file(std::string_view text) {
  if (!base::is_valid_utf8(text)) {
    return std::unexpected(std::string(codec::machine_file_error_text(codec::MachineFileError::unreadable)));
  }
  auto profile = codec::read_machine_file(text);
  if (!profile) return std::unexpected(std::string(codec::machine_file_error_text(profile.error())));
  return std::move(*profile);
}

std::optional<std::filesystem::path> writable_folder(const Folders& folders) {
  for (const auto& folder : folders) {
    if (!platform::create_folders(folder, platform::FileAccess::Private)) continue;
    if (platform::probe_writable(folder, kWriteProbe)) return folder;
  }
  return std::nullopt;
}

}  // namespace vemro::state_files
