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
// Where an unreadable machine file is moved.
inline constexpr std::string_view kUnreadableMachineFile = "machine.illisible";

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

// The profile as "machine.json", in the pretty form of the machine file.
bool save_profile(const Folders& folders, const profiles::DeviceProfile& profile);

// What start-up finds in "machine.json".
struct KeptMachine {
  std::optional<profiles::DeviceProfile> profile;
  // A file that held no profile was moved aside (as "machine.illisible"),
  // so that no later save replaces it unseen: the line that says so.
  std::optional<std::string> warning;
};

// The profile of the first "machine.json" that can be read. One that holds
// no profile (not UTF-8, not JSON, no profile in it) gives none, and is
// moved aside.
KeptMachine load_machine(const Folders& folders);

// A machine file: one profile (object or array), or a store file whose
// active profile (else its first) is taken. The error is the bilingual
// text "unreadable machine file" or "machine file without a machine".
std::expected<profiles::DeviceProfile, std::string> parse_machine_file(std::string_view text);

// The first folder in which a file can be written.
std::optional<std::filesystem::path> writable_folder(const Folders& folders);

}  // namespace vemro::state_files
