/*
 * Reads a whole file into a string after checking that it is a regular one. The check uses the
 * open descriptor, so it concerns the very file that is read even if the path changes meanwhile.
 */
#include "platform/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vemro::platform {

IoResult<std::string> read_regular_file(const std::filesystem::path& path) {
  // O_NONBLOCK: opening a FIFO for reading must not wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(io_error_from_errno(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(io_error_from_errno(errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected(IoError{IoKind::InvalidInput, "not a regular file"});

  std::string bytes;
  bytes.resize(static_cast<std::size_t>(info.st_size));
  std::size_t filled = 0;
  for (;;) {
    // A read of zero bytes would look like the end of the file, so there must be room: a 100-byte
    // file fills its buffer, grows it to 4196, reads 0 and is cut back to 100.
    if (filled == bytes.size()) bytes.resize(bytes.size() + 4096);  // the file grew meanwhile
    const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_from_errno(errno));
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

bool is_regular_file(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace vemro::platform
