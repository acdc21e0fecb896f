#include "platform/file_ops.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace vemro::platform {
namespace {

constexpr mode_t kPrivateFolder = 0700;
constexpr mode_t kPrivateFile = 0600;

IoError last_error() { return io_error_from_errno(errno); }

// Owns a descriptor; closing reports its error only through close().
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  bool is_open() const { return fd_ >= 0; }

  // A failed close can be the first report of a failed write (network
  // file systems); it is an error like the write's.
  IoResult<void> close() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return std::unexpected(last_error());
    return {};
  }

 private:
  int fd_;
};

Fd open_file(const std::filesystem::path& path, int flags, mode_t mode = 0666) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return Fd(fd);
}

// Writes every byte through `steps`; `went` counts those that went, also
// when a later write fails.
IoResult<void> write_all(int fd, std::string_view bytes, AppendSteps& steps, std::size_t& went) {
  while (went < bytes.size()) {
    auto n = steps.write(fd, bytes.substr(went));
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return std::unexpected(IoError{IoKind::WriteZero, "write accepted no byte"});
    went += *n;
  }
  return {};
}

IoResult<void> write_all(int fd, std::string_view bytes) {
  std::size_t went = 0;
  return write_all(fd, bytes, system_append_steps(), went);
}

IoResult<void> sync(int fd) {
  if (::fsync(fd) != 0) return std::unexpected(last_error());
  return {};
}

// Makes a rename inside the folder durable. Best effort: some file systems
// refuse to flush a folder, and the rename has happened either way.
void sync_folder_of(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  Fd fd = open_file(folder, O_RDONLY | O_DIRECTORY);
  if (fd.is_open()) ::fsync(fd.get());
}

// O_NOFOLLOW: a link planted under the temporary name cannot send the
// bytes (a secret, say) elsewhere.
IoResult<void> write_synced(const std::filesystem::path& path, std::string_view bytes, FileAccess access) {
  const bool private_file = access == FileAccess::Private;
  Fd fd = open_file(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, private_file ? kPrivateFile : 0666);
  if (!fd.is_open()) return std::unexpected(last_error());
  if (private_file && ::fchmod(fd.get(), kPrivateFile) != 0) return std::unexpected(last_error());
  if (auto r = write_all(fd.get(), bytes); !r) return r;
  if (auto r = sync(fd.get()); !r) return r;
  return fd.close();
}

// Where a file open for appending ends, and whether it ends a line (it is
// empty or its last byte is a line feed).
struct FileEnd {
  std::uint64_t size = 0;
  bool ends_line = true;
};

IoResult<FileEnd> file_end(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(last_error());
  if (!S_ISREG(info.st_mode) || info.st_size == 0) return FileEnd{};
  const auto size = static_cast<std::uint64_t>(info.st_size);
  char last = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, &last, 1, info.st_size - 1);
    if (n >= 0) return FileEnd{size, n == 0 || last == '\n'};
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

FileStamp stamp_of(const struct stat& info) {
  const auto ns = [](const timespec& at) { return std::int64_t{at.tv_sec} * 1'000'000'000 + at.tv_nsec; };
  return FileStamp{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                   static_cast<std::uint64_t>(info.st_size), ns(info.st_mtim), ns(info.st_ctim)};
}

IoResult<void> make_folder(const std::filesystem::path& folder, mode_t mode) {
  if (::mkdir(folder.c_str(), mode) == 0) return {};
  if (errno != EEXIST) return std::unexpected(last_error());
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return std::unexpected(last_error());
  if (!S_ISDIR(info.st_mode)) return std::unexpected(io_error_from_errno(ENOTDIR));
  return {};
}

}  // namespace

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

InputFile::InputFile(InputFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

IoResult<InputFile> InputFile::open(const std::filesystem::path& path) {
  Fd fd = open_file(path, O_RDONLY);
  if (!fd.is_open()) return std::unexpected(last_error());
  return InputFile(fd.release());
}

IoResult<std::size_t> InputFile::read(std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

IoResult<std::string> read_file(const std::filesystem::path& path) {
  // O_NONBLOCK: opening a FIFO for reading must not wait for a writer.
  Fd fd = open_file(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd.is_open()) return std::unexpected(last_error());
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(last_error());
  if (!S_ISREG(info.st_mode)) return std::unexpected(IoError{IoKind::InvalidInput, "not a regular file"});
  // The size is a hint: the file may grow or shrink while it is read.
  std::string content;
  std::size_t used = 0;
  IoResult<void> status;
  bool full = false;  // the buffer filled up: the file grew
  auto read_into = [&](char* buffer, std::size_t size) {
    while (used < size) {
      const ssize_t n = ::read(fd.get(), buffer + used, size - used);
      if (n < 0) {
        if (errno == EINTR) continue;
        status = std::unexpected(last_error());
        return used;
      }
      if (n == 0) return used;
      used += static_cast<std::size_t>(n);
    }
    full = true;
    return used;
  };
  std::size_t size = info.st_size > 0 ? static_cast<std::size_t>(info.st_size) + 1 : 4096;
  do {
    full = false;
    content.resize_and_overwrite(size, [&](char* buffer, std::size_t n) { return read_into(buffer, n); });
    if (!status) return std::unexpected(std::move(status.error()));
    size *= 2;
  } while (full);
  return content;
}

bool is_regular_file(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

IoResult<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(last_error());
  if (!S_ISREG(info.st_mode)) return std::unexpected(IoError{IoKind::InvalidInput, "not a regular file"});
  return stamp_of(info);
}

IoResult<void> read_piece(const std::filesystem::path& path, const FileStamp& as_was, std::uint64_t offset,
                          std::span<char> into) {
  // O_NONBLOCK: whatever was put in the file's place, opening it must not
  // wait (a FIFO); its stamp then tells it from the file.
  Fd fd = open_file(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd.is_open()) return std::unexpected(last_error());
  const auto unchanged = [&]() -> IoResult<void> {
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(last_error());
    if (!S_ISREG(info.st_mode) || stamp_of(info) != as_was) {
      return std::unexpected(IoError{IoKind::InvalidData, "the file changed"});
    }
    return {};
  };
  if (auto r = unchanged(); !r) return r;
  if (offset > as_was.size || into.size() > as_was.size - offset) {
    return std::unexpected(IoError{IoKind::UnexpectedEof, "past the end of the file"});
  }
  for (std::size_t used = 0; used < into.size();) {
    const ssize_t n = ::pread(fd.get(), into.data() + used, into.size() - used, static_cast<off_t>(offset + used));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) return std::unexpected(IoError{IoKind::UnexpectedEof, "the file ended early"});
    used += static_cast<std::size_t>(n);
  }
  // A write during the read changes the file's times before its bytes.
  return unchanged();
}

IoResult<std::filesystem::path> resolved_path(const std::filesystem::path& path) {
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::unexpected(last_error());
  return std::filesystem::path(resolved.get());
}

IoResult<void> create_folders(const std::filesystem::path& folder, FileAccess access) {
  const mode_t mode = access == FileAccess::Private ? kPrivateFolder : 0777;
  std::filesystem::path built;
  for (const auto& part : folder) {
    built /= part;
    if (part == built.root_path() || part.empty()) continue;
    if (auto made = make_folder(built, mode); !made) return made;
  }
  return {};
}

IoResult<void> replace_file(const std::filesystem::path& target, std::string_view bytes, FileAccess access) {
  std::filesystem::path temporary = target;
  temporary += ".tmp";
  if (auto r = write_synced(temporary, bytes, access); !r) {
    ::unlink(temporary.c_str());
    return r;
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const IoError error = last_error();
    ::unlink(temporary.c_str());
    return std::unexpected(error);
  }
  sync_folder_of(target);
  return {};
}

IoResult<void> move_aside(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
  sync_folder_of(to);
  return {};
}

IoResult<std::filesystem::path> move_aside_keeping(const std::filesystem::path& from,
                                                   const std::filesystem::path& to) {
  constexpr int kMostCopies = 10'000;
  for (int n = 1; n <= kMostCopies; ++n) {
    std::filesystem::path candidate = to;
    if (n > 1) {
      candidate.replace_filename(to.stem().string() + "-" + std::to_string(n));
      candidate += to.extension();
    }
    // A rename that refuses to replace, so that no check-then-rename race
    // with another writer can lose a copy; a link then an unlink where the
    // file system has no such rename.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) {
      sync_folder_of(candidate);
      return candidate;
    }
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected(last_error());
    if (::link(from.c_str(), candidate.c_str()) != 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(last_error());
    }
    if (::unlink(from.c_str()) != 0) {
      const IoError error = last_error();
      ::unlink(candidate.c_str());
      return std::unexpected(error);
    }
    sync_folder_of(candidate);
    return candidate;
  }
  return std::unexpected(io_error_from_errno(EEXIST));
}

IoResult<void> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(last_error());
  }
  sync_folder_of(path);
  return {};
}

IoResult<std::size_t> AppendSteps::write(int fd, std::string_view bytes) {
  for (;;) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

IoResult<void> AppendSteps::truncate(int fd, std::uint64_t size) {
  for (;;) {
    if (::ftruncate(fd, static_cast<off_t>(size)) == 0) return {};
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

AppendSteps& system_append_steps() {
  static AppendSteps steps;
  return steps;
}

std::expected<void, AppendError> append_line(const std::filesystem::path& path, std::string_view line,
                                             AppendSteps& steps) {
  // One at a time: the length taken before a write is still the file's
  // when the write is taken back.
  static std::mutex appending;
  std::lock_guard lock(appending);
  // Read and write: the last byte tells whether the file ends a line.
  Fd fd = open_file(path, O_RDWR | O_APPEND | O_CREAT);
  if (!fd.is_open()) return std::unexpected(AppendError{last_error(), std::nullopt});
  auto end = file_end(fd.get());
  if (!end) return std::unexpected(AppendError{std::move(end.error()), std::nullopt});
  std::string ended;
  if (!end->ends_line) {
    ended.reserve(line.size() + 1);
    ended += '\n';
    ended += line;
    line = ended;
  }
  std::size_t went = 0;
  if (auto written = write_all(fd.get(), line, steps, went); !written) {
    AppendError failed{std::move(written.error()), std::nullopt};
    if (went > 0) {
      if (auto cut = steps.truncate(fd.get(), end->size); !cut) failed.left_cut = std::move(cut.error());
    }
    return std::unexpected(std::move(failed));
  }
  if (auto closed = fd.close(); !closed) return std::unexpected(AppendError{std::move(closed.error()), std::nullopt});
  return {};
}

IoResult<void> probe_writable(const std::filesystem::path& folder, std::string_view name) {
  const std::filesystem::path probe = folder / std::string(name);
  Fd fd = open_file(probe, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, kPrivateFile);
  if (!fd.is_open()) return std::unexpected(last_error());
  (void)fd.close();
  ::unlink(probe.c_str());
  return {};
}

}  // namespace vemro::platform
