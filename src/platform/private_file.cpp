/*
 * Stores secrets in files and folders limited to their owner and replaces content by writing a
 * sibling file and renaming it. replace_private_file runs in a fixed order: write, set the mode,
 * flush, close, rename, flush the folder. Fd closes descriptors on early returns, and system call
 * failures become an IoError from errno.
 */
#include "platform/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace vemro::platform {

namespace {

constexpr mode_t kPrivateFolder = 0700;
constexpr mode_t kPrivateFile = 0600;

IoError last_error() { return io_error_from_errno(errno); }

// A descriptor closed when it goes.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Closes now, so that a failing close is seen.
  IoResult<void> close() {
    const int fd = fd_;
    // Cleared first so that the destructor cannot close the same number again, which might by then
    // belong to another file.
    fd_ = -1;
    // On Linux the descriptor is released even when close is interrupted, so EINTR is neither an
    // error nor a reason to retry.
    if (::close(fd) != 0 && errno != EINTR) return std::unexpected(last_error());
    return {};
  }

 private:
  int fd_;
};

IoResult<void> make_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), kPrivateFolder) == 0) return {};
  if (errno != EEXIST) return std::unexpected(last_error());
  struct stat info {};
  // stat follows links, so a link to a folder passes as a folder.
  if (::stat(folder.c_str(), &info) != 0) return std::unexpected(last_error());
  if (!S_ISDIR(info.st_mode)) return std::unexpected(io_error_from_errno(ENOTDIR));
  return {};
}

IoResult<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    // write may take only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return {};
}

IoResult<void> write_private(const std::filesystem::path& path, std::string_view bytes) {
  // O_NOFOLLOW: a link planted under the temporary name cannot send the
  // secret elsewhere.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kPrivateFile));
  if (!fd.ok()) return std::unexpected(last_error());
  // The mode given to open counts only for a new file and is narrowed by the umask; this sets it
  // for a leftover file too.
  if (::fchmod(fd.get(), kPrivateFile) != 0) return std::unexpected(last_error());
  if (auto wrote = write_all(fd.get(), bytes); !wrote) return wrote;
  // The content must reach the disk before the rename, or a crash could leave the new name on an
  // incomplete file.
  if (::fsync(fd.get()) != 0) return std::unexpected(last_error());
  return fd.close();
}

// Failures are ignored, since the rename has already taken effect. A bare file name has an empty
// parent, which means the current folder.
void flush_folder(const std::filesystem::path& folder) {
  Fd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.ok()) ::fsync(fd.get());
}

}  // namespace

IoResult<void> create_private_folders(const std::filesystem::path& folder) {
  std::filesystem::path built;
  for (const auto& part : folder) {
    built /= part;
    // For /a/b the steps are /, /a and /a/b; the root is skipped, as is the empty part left by a
    // trailing slash.
    if (part == built.root_path() || part.empty()) continue;
    if (auto made = make_folder(built); !made) return made;
  }
  return {};
}

IoResult<void> replace_private_file(const std::filesystem::path& target, std::string_view bytes) {
  std::filesystem::path temporary = target;
  temporary += ".tmp";
  if (auto wrote = write_private(temporary, bytes); !wrote) {
    ::unlink(temporary.c_str());
    return wrote;
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    // Saved before unlink, which may overwrite errno.
    const IoError error = last_error();
    ::unlink(temporary.c_str());
    return std::unexpected(error);
  }
  flush_folder(target.parent_path());
  return {};
}

IoResult<void> probe_writable(const std::filesystem::path& folder, std::string_view name) {
  const std::filesystem::path probe = folder / std::string(name);
  // A file already under this name is emptied and then removed, so the name must not be one in
  // use.
  Fd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kPrivateFile));
  if (!fd.ok()) return std::unexpected(last_error());
  (void)fd.close();
  ::unlink(probe.c_str());
  return {};
}

}  // namespace vemro::platform
