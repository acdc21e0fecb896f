#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/io_error.hpp"

// Whole-file operations on the state and data folders. Files that are
// rewritten go through replace_file, so that a crash or a full disk leaves
// either the old content or the new one, never a cut or empty file.
namespace vemro::platform {

// Who may read what is made: the user's default (the umask's), or this user
// alone (files 0600, folders 0700: the pairing code, profiles holding a
// board's password).
enum class FileAccess : std::uint8_t { Default = 0, Private = 1 };

// The whole content of a regular file (links followed). A folder, a FIFO,
// a device or a socket fails with InvalidInput at once: opening one never
// blocks and nothing is read from it. A missing file fails with NotFound.
IoResult<std::string> read_file(const std::filesystem::path& path);

// Whether the path names a regular file (links followed).
bool is_regular_file(const std::filesystem::path& path);

// What tells one state of a regular file from another: a file replaced,
// rewritten or grown gets another stamp.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of a regular file (links followed); anything else fails with
// InvalidInput, a missing file with NotFound.
IoResult<FileStamp> file_stamp(const std::filesystem::path& path);

// Fills `into` with the bytes of the file from `offset`, all of them,
// provided the file is still in the state `as_was` (the same file, neither
// written nor replaced since), before and after the read: a file that
// changed fails with InvalidData, so that pieces read one after the other
// are all of one version or the reading ends. No descriptor is held
// between two calls. A missing file fails with NotFound; reading past the
// end with UnexpectedEof. A change within the system's resolution of file
// times, that leaves the size as it was, is not seen.
IoResult<void> read_piece(const std::filesystem::path& path, const FileStamp& as_was, std::uint64_t offset,
                          std::span<char> into);

// The absolute path that `path` names once every link on it is followed,
// without "." or ".." segments. A missing file or folder on the way fails
// with NotFound.
IoResult<std::filesystem::path> resolved_path(const std::filesystem::path& path);

// A file opened for reading piece by piece, for files too large to hold
// whole.
class InputFile {
 public:
  InputFile() = default;
  ~InputFile();
  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // A missing file fails with IoKind::NotFound.
  static IoResult<InputFile> open(const std::filesystem::path& path);

  // The next bytes, at most buffer.size(); 0 at the end of the file. A
  // folder fails here.
  IoResult<std::size_t> read(std::span<char> buffer);

 private:
  explicit InputFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Creates the folder and every missing parent; folders that exist are left
// as they are, a file in the way fails. With Private, each folder made here
// is open to this user alone.
IoResult<void> create_folders(const std::filesystem::path& folder, FileAccess access = FileAccess::Default);

// Replaces `target` with `bytes`: they are written to the sibling named
// `target` + ".tmp" (replacing any earlier one; a link planted under that
// name is not followed), flushed to the disk and renamed over `target`,
// then the folder itself is flushed so that the rename survives a power
// cut. The folder must exist. When writing or flushing fails, the
// temporary file is removed and `target` is untouched. Once the rename is
// done the call succeeds: a folder that cannot be flushed does not undo a
// replacement already made. With Private the file is made 0600, also when
// an older sibling was wider.
IoResult<void> replace_file(const std::filesystem::path& target, std::string_view bytes,
                            FileAccess access = FileAccess::Default);

// Renames `from` to `to` in the same folder, replacing any file named `to`,
// and flushes the folder (as replace_file).
IoResult<void> move_aside(const std::filesystem::path& from, const std::filesystem::path& to);

// Renames `from` (a file or a folder) in the same folder to `to`, or when
// that name is taken to the first free one of `to`'s stem followed by
// "-2", "-3"… and its extension ("machine.illisible", then
// "machine-2.illisible"): a copy set aside never replaces an earlier one.
// Flushes the folder; gives the name used.
IoResult<std::filesystem::path> move_aside_keeping(const std::filesystem::path& from,
                                                   const std::filesystem::path& to);

// Removes the file and flushes its folder, so that the removal is on the
// disk before anything written after it. A missing file is not an error.
IoResult<void> remove_file(const std::filesystem::path& path);

// The calls that append_line makes on the file it opened. Tests put a
// failure at either by overriding it: a write that takes part of the bytes
// and then fails, as a disk that fills does.
class AppendSteps {
 public:
  virtual ~AppendSteps() = default;
  // Writes some of `bytes` at the end of the file: how many went, or the
  // error.
  virtual IoResult<std::size_t> write(int fd, std::string_view bytes);
  // Cuts the file back to its first `size` bytes.
  virtual IoResult<void> truncate(int fd, std::uint64_t size);
};

// The system's calls.
AppendSteps& system_append_steps();

// An append that failed: why, and, when the file could not be cut back to
// where it ended before, why not (it then ends in a line cut short).
struct AppendError {
  IoError error;
  std::optional<IoError> left_cut;
  bool operator==(const AppendError&) const = default;
};

// Appends `line` (ended by its "\n") to the end of the file, created when
// missing, on a file opened for appending. When the file does not end in a
// line feed (a line cut short by a crash), the same write ends that line
// first, so that `line` stands on a line of its own; the cut line stays,
// for readers to skip. A write that fails after some of the bytes went (a
// disk that fills in the middle of the line) is taken back: the file is
// cut to its length before the append, so that it holds the whole line or
// nothing of it. The appends of this process go one at a time, so that
// taking one back cuts no other; the file must have no writer in another
// process (the data folder's lock sees to it).
std::expected<void, AppendError> append_line(const std::filesystem::path& path, std::string_view line,
                                             AppendSteps& steps = system_append_steps());

// Creates an empty file `name` in the folder with mode 0600 and removes it
// again: whether files can be written there. The removal's outcome is not
// looked at.
IoResult<void> probe_writable(const std::filesystem::path& folder, std::string_view name);

}  // namespace vemro::platform
