#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/folder_lock.hpp"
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
// Where an unreadable machine file is moved (then "machine-2.illisible"…).
inline constexpr std::string_view kUnreadableMachineFile = "machine.illisible";
// Where a pairing code file that gives no code is moved.
inline constexpr std::string_view kUnreadableCodeFile = "code.illisible";
// Locked by the hub that uses the folder, and naming it.
inline constexpr std::string_view kLockFile = ".verrou";

// `--donnees` alone when given; else STATE_DIRECTORY (unless empty); else
// "Vemro Link" in the user's state folder (LOCALAPPDATA, XDG_STATE_HOME or
// ~/.local/state); else no folder.
Folders folders(const std::optional<std::filesystem::path>& data_folder);

// The kept pairing code, trimmed, not validated. The first folder whose
// "code" can be read as UTF-8 decides; a file of white space gives none.
std::optional<std::string> read_code(const Folders& folders);

// A file of the state folder that the hub could not use, and what it did
// about it: the line for the console and the clients.
struct FileNotice {
  std::filesystem::path file;
  std::string text;
  bool moved = false;  // set aside, no longer in the way
  bool operator==(const FileNotice&) const = default;
};

// What a save did.
struct Saved {
  bool written = false;
  // The file in place could not be read: it was set aside first, so that
  // the save replaced nothing unseen.
  std::optional<FileNotice> set_aside;
  explicit operator bool() const { return written; }
};

// Writes the file into the first folder that takes it; not written when
// none did. A file in place that cannot be read (a folder, no access) is
// never replaced: it is set aside under `aside_name` first, and a folder
// where that fails is passed over.
Saved write_file(const Folders& folders, std::string_view name, std::string_view bytes, std::string_view aside_name);

// The code and a line feed, as "code".
Saved save_code(const Folders& folders, std::string_view code);

// The profile as "machine.json", in the pretty form of the machine file.
Saved save_profile(const Folders& folders, const profiles::DeviceProfile& profile);

// Moves a file the hub could not use to `aside_name` in its folder, under
// a name of its own (platform::move_aside_keeping): "{file}: {reason} —
// set aside as {copy}", followed by "; " and `then` when given, or the
// failure.
FileNotice set_aside(const std::filesystem::path& file, std::string_view aside_name, std::string_view reason,
                     std::string_view then = {});

// What start-up finds in "machine.json".
struct KeptMachine {
  std::optional<profiles::DeviceProfile> profile;
  // A file that held no profile was moved aside (as "machine.illisible",
  // or a name of its own when that is taken), so that no later save
  // replaces it unseen: what was done.
  std::optional<FileNotice> warning;
  // A file that cannot be read at all (no access, a folder in its place),
  // left where it is: its path and the system's error.
  std::optional<std::pair<std::filesystem::path, std::string>> unreadable;
};

// The profile of the first "machine.json" that can be read. One that holds
// no profile (not UTF-8, not JSON, no profile in it) gives none, and is
// moved aside. One that cannot be read stops the search and is told.
KeptMachine load_machine(const Folders& folders);

// "{file}: cannot be read ({error}) — the hub does not start without the
// machine profile it holds…": a user whose keep-out zones would silently
// be gone expects the hub to stop rather than run without them.
std::string unreadable_machine_refusal(const std::filesystem::path& file, std::string_view error);

// "cannot be read ({error})" / "lecture impossible ({error})".
std::string unreadable_reason(std::string_view error);

// What start-up finds in "code".
struct KeptCode {
  std::filesystem::path file;       // the file looked at
  std::optional<std::string> code;  // trimmed, not validated
  // Why a file in place gives no code (unreadable, not UTF-8, white space,
  // a folder); none when it gives one or is missing.
  std::optional<std::string> unusable;
};
KeptCode inspect_code(const Folders& folders);

// Locks the first state folder that can be made, for as long as the lock
// lives (none without a folder, or where no lock file can be opened); the
// refusal naming the folder and the hub that holds it when another one
// does.
std::expected<std::optional<platform::FolderLock>, std::string> lock_folder(const Folders& folders);

// A machine file: one profile (object or array), or a store file whose
// active profile (else its first) is taken. The error is the bilingual
// text "unreadable machine file" or "machine file without a machine".
std::expected<profiles::DeviceProfile, std::string> parse_machine_file(std::string_view text);

// The first folder in which a file can be written.
std::optional<std::filesystem::path> writable_folder(const Folders& folders);

}  // namespace vemro::state_files
