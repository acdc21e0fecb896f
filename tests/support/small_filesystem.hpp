#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace vemro::testing {

// A file system of its own over a test's folder, `bytes` large (a tmpfs,
// which the system rounds to whole pages), so that a test can fill the
// disk a program writes to, to its last byte, and give the room back.
// Mounting needs the right to (root, as CI runs); why not is told.
class SmallFilesystem {
 public:
  SmallFilesystem(const std::filesystem::path& folder, std::size_t bytes) : folder_(folder) {
    const std::string options = "mode=0700,size=" + std::to_string(bytes);
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      refused_ = std::string("no file system of its own (mount: ") + std::strerror(errno) + ")";
    }
  }
  ~SmallFilesystem() {
    if (!refused_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallFilesystem(const SmallFilesystem&) = delete;
  SmallFilesystem& operator=(const SmallFilesystem&) = delete;

  const std::optional<std::string>& refused() const { return refused_; }

  // Takes every byte left with a file of that name; whether the disk is
  // full then.
  bool fill(const std::string& name) {
    std::FILE* file = std::fopen((folder_ / name).c_str(), "w");
    if (file == nullptr) return false;
    std::setvbuf(file, nullptr, _IONBF, 0);
    const std::string block(4096, 'x');
    while (std::fwrite(block.data(), 1, block.size(), file) == block.size()) {
    }
    // The last bytes of the last page.
    while (std::fwrite("x", 1, 1, file) == 1) {
    }
    const bool full = errno == ENOSPC;
    std::fclose(file);
    return full;
  }

 private:
  std::filesystem::path folder_;
  std::optional<std::string> refused_;
};

}  // namespace vemro::testing
