#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "profiles/device_profile.hpp"

// The state folder and the files the hub keeps between runs: "code" (the
// pairing code) and "machine.json" (the active profile). Both hold
// secrets, so they are written readable by this user alone, in a folder
// made for this user alone, through a temporary sibling that replaces the
// target once flushed.
namespace vemro::state_files {

// Tried in order by every operation below.
using Folders = std::vector<std::filesystem::path>;

inline constexpr std::string_view kCodeFile = "code";
inline constexpr std::string_view kMachineFile = "machine.json";
inline constexpr std::string_view kWriteProbe = ".essai-ecriture";

// `--donnees` alone when given; else STATE_DIRECTORY (unless empty); else
// "Vemro Link" in the user's state folder (LOCALAPPDATA, XDG_STATE_HOME or
// ~/.local/state); else no folder.
Folders folders(const std::optional<std::filesystem::path>& data_folder);

// The kept pairing code, trimmed, not validated. The first folder whose
// "code" can be read as UTF-8 decides; a file of white space gives none.
std::optional<std::string> read_code(const Folders& folders);

// Writes the file into the first folder that takes it; false when none did.
bool write_file(const Folders& folders, std::string_view name, std::string_view bytes);

// The code and a line feed, as "code".
bool save_code(const Folders& folders, std::string_view code);

// The profile of the first readable "machine.json"; none when there is no
// such file or it cannot be parsed.
std::optional<profiles::DeviceProfile> load_machine(const Folders& folders);

// A machine file: one profile (object or array), or a store file whose
// active profile (else its first) is taken. The error is the bilingual
// text "unreadable machine file" or "machine file without a machine".
std::expected<profiles::DeviceProfile, std::string> parse_machine_file(std::string_view text);

// The first folder in which a file can be written.
std::optional<std::filesystem::path> writable_folder(const Folders& folders);

}  // namespace vemro::state_files
