#pragma once

#include <filesystem>
#include <string>

#include "platform/io_error.hpp"

namespace vemro::platform {

// The whole content of a regular file (links followed). A folder, a FIFO,
// a device or a socket fails with InvalidInput at once: opening one never
// blocks and nothing is read from it. A missing file fails with NotFound.
IoResult<std::string> read_regular_file(const std::filesystem::path& path);

// Whether the path names a regular file (links followed).
bool is_regular_file(const std::filesystem::path& path);

}  // namespace vemro::platform
