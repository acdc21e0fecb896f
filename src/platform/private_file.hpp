#pragma once

#include <filesystem>
#include <string_view>

#include "platform/io_error.hpp"

// Files that hold secrets (the pairing code, a profile with a board's
// password): readable by this user alone, and replaced whole, so that a
// crash or a full disk leaves either the old content or the new one.
namespace vemro::platform {

// Creates the folder and every missing parent; each folder made here is
// open to this user alone (mode 0700). Folders that exist are left as
// they are. A file in the way fails.
IoResult<void> create_private_folders(const std::filesystem::path& folder);

// Replaces `target` with `bytes` through the sibling `target` + ".tmp":
// written with mode 0600 (also when an older sibling was wider), flushed to
// the disk, renamed over `target`, then the folder is flushed so that the
// rename survives a power cut. The folder must exist. A failure before the
// rename leaves `target` untouched.
IoResult<void> replace_private_file(const std::filesystem::path& target, std::string_view bytes);

// Creates an empty file `name` in the folder with mode 0600 and removes it
// again: whether files can be written there. The removal's outcome is not
// looked at.
IoResult<void> probe_writable(const std::filesystem::path& folder, std::string_view name);

}  // namespace vemro::platform
