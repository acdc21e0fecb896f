#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/io_error.hpp"

// An exclusive lock on a file, held for as long as the object lives and
// given back by the system when the process ends in any way (a kill, a
// crash): a process that is gone never blocks the next one. The file's
// content says who holds the lock, for whoever finds it taken.
namespace vemro::platform {

class FolderLock {
 public:
  FolderLock() = default;
  ~FolderLock();
  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  // Locks `file`, created (0600) when missing (opened for reading alone
  // where it cannot be written). Taken by another open
  // lock (of this process or another): fails with WouldBlock, the text
  // being the holder's description as its file holds it.
  static IoResult<FolderLock> acquire(const std::filesystem::path& file);

  // Replaces the file's content with the holder's description.
  IoResult<void> describe(std::string_view text);

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace vemro::platform
