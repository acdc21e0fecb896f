#pragma once

#include <filesystem>
#include <string_view>

#include "platform/io_error.hpp"

namespace vemro::station {

// The file steps that the machine's records are written with. Tests put a
// failure (or a writer killed) at any step by overriding one.
class FileSteps {
 public:
  virtual ~FileSteps() = default;
  // Creates the folder and its missing parents, each open to this user alone.
  virtual platform::IoResult<void> create_folders(const std::filesystem::path& folder);
  // Replaces the file whole through a flushed temporary sibling.
  virtual platform::IoResult<void> replace(const std::filesystem::path& target, std::string_view bytes);
  // Removes the file, flushed; a missing file is not an error.
  virtual platform::IoResult<void> remove(const std::filesystem::path& target);
};

// The steps on the real file system.
FileSteps& system_file_steps();

}  // namespace vemro::station
