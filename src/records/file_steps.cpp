/*
 * Carries out the default file steps by handing each one to the platform's file functions, with
 * folders created for private access.
 */
#include "records/file_steps.hpp"

#include "platform/file_ops.hpp"

namespace vemro::station {

platform::IoResult<void> FileSteps::create_folders(const std::filesystem::path& folder) {
  return platform::create_folders(folder, platform::FileAccess::Private);
}

platform::IoResult<void> FileSteps::replace(const std::filesystem::path& target, std::string_view bytes) {
  return platform::replace_file(target, bytes);
}

platform::IoResult<void> FileSteps::remove(const std::filesystem::path& target) {
  return platform::remove_file(target);
}

FileSteps& system_file_steps() {
  // Built at the first call, once even when several threads arrive together, and shared by all
  // callers.
  static FileSteps steps;
  return steps;
}

}  // namespace vemro::station
