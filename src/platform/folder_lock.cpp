#include "platform/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/file_ops.hpp"

namespace vemro::platform {

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

FolderLock::FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

IoResult<FolderLock> FolderLock::acquire(const std::filesystem::path& file) {
  const auto open_with = [&](int flags) {
    int fd;
    do {
      fd = ::open(file.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0600);
    } while (fd < 0 && errno == EINTR);
    return fd;
  };
  int fd = open_with(O_RDWR | O_CREAT);
  // A folder that cannot be written can still be locked through a lock
  // file already there.
  if (fd < 0 && (errno == EACCES || errno == EROFS)) fd = open_with(O_RDONLY);
  if (fd < 0) return std::unexpected(io_error_from_errno(errno));
  FolderLock lock(fd);
  // flock, not fcntl: the lock belongs to this open file, so no other
  // descriptor of the same file closed elsewhere in the process lets it go.
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    const int error = errno;
    if (error != EWOULDBLOCK) return std::unexpected(io_error_from_errno(error));
    // Written whole by one write, so never read half-made in practice.
    auto holder = read_file(file);
    return std::unexpected(IoError{IoKind::WouldBlock, holder ? std::move(*holder) : std::string()});
  }
  return lock;
}

IoResult<void> FolderLock::describe(std::string_view text) {
  if (::ftruncate(fd_, 0) != 0) return std::unexpected(io_error_from_errno(errno));
  ssize_t n;
  do {
    n = ::pwrite(fd_, text.data(), text.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(io_error_from_errno(errno));
  if (static_cast<std::size_t>(n) != text.size()) return std::unexpected(IoError{IoKind::WriteZero, "short write"});
  return {};
}

}  // namespace vemro::platform
