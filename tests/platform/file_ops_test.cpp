#include "platform/file_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "support/filling_disk.hpp"
#include "support/temp_folder.hpp"

namespace vemro::platform {
namespace {

using testing::read_text;
using testing::TempFolder;
using testing::write_text;

TEST(ReadFile, GivesTheBytesAndTellsMissingFromUnreadable) {
  TempFolder folder;
  const std::string bytes("a\0b\r\n\xc3\xa9", 7);
  write_text(folder / "f", bytes);
  EXPECT_EQ(read_file(folder / "f"), bytes);
  write_text(folder / "empty", "");
  EXPECT_EQ(read_file(folder / "empty"), "");

  auto missing = read_file(folder / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoKind::NotFound);
  // Only regular files are read; a FIFO without a writer must not block.
  ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
  for (const auto& path : {folder.path(), folder / "fifo"}) {
    auto refused = read_file(path);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().kind, IoKind::InvalidInput) << path;
  }
  EXPECT_TRUE(platform::is_regular_file(folder / "f"));
  EXPECT_FALSE(platform::is_regular_file(folder / "fifo"));
}

TEST(ResolvedPath, FollowsEveryLinkOnTheWay) {
  TempFolder folder;
  const auto root = resolved_path(folder.path());
  ASSERT_TRUE(root);
  std::filesystem::create_directory(folder / "real");
  write_text(folder / "real" / "f", "x");
  std::filesystem::create_symlink("real/f", folder / "relative");
  std::filesystem::create_symlink(*root / "real" / "f", folder / "absolute");
  std::filesystem::create_directory_symlink("real", folder / "linked");
  std::filesystem::create_symlink("none", folder / "dangling");
  for (const char* path : {"real/f", "relative", "absolute", "linked/f", "linked/../real/./f"}) {
    EXPECT_EQ(resolved_path(folder / path), *root / "real" / "f") << path;
  }
  for (const char* path : {"none", "dangling", "none/../real/f"}) {
    auto missing = resolved_path(folder / path);
    ASSERT_FALSE(missing) << path;
    EXPECT_EQ(missing.error().kind, IoKind::NotFound) << path;
  }
}

TEST(InputFile, ReadsPieceByPieceToTheEnd) {
  TempFolder folder;
  write_text(folder / "f", "abcdefg");
  auto file = InputFile::open(folder / "f");
  ASSERT_TRUE(file);
  std::string read;
  char piece[3];
  for (;;) {
    auto n = file->read(piece);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    read.append(piece, *n);
  }
  EXPECT_EQ(read, "abcdefg");

  EXPECT_EQ(InputFile::open(folder / "none").error().kind, IoKind::NotFound);
  auto a_folder = InputFile::open(folder.path());
  ASSERT_TRUE(a_folder);
  EXPECT_FALSE(a_folder->read(piece));
}

// Pieces are read only from the file as it was stamped: one replaced,
// rewritten or cut since fails, whatever piece is asked for.
TEST(ReadPiece, ReadsOnlyTheFileAsItWasStamped) {
  TempFolder folder;
  const auto path = folder / "f";
  const auto stamp_of = [&](std::string_view bytes) {
    write_text(path, bytes);
    auto stamp = file_stamp(path);
    EXPECT_TRUE(stamp);
    return *stamp;
  };
  auto read = [&](const FileStamp& stamp, std::uint64_t offset, std::size_t size) -> IoResult<std::string> {
    std::string bytes(size, '?');
    if (auto r = read_piece(path, stamp, offset, bytes); !r) return std::unexpected(r.error());
    return bytes;
  };
  const FileStamp stamp = stamp_of("abcdefg");
  EXPECT_EQ(read(stamp, 0, 7), "abcdefg");
  EXPECT_EQ(read(stamp, 2, 3), "cde");
  EXPECT_EQ(read(stamp, 7, 0), "");
  EXPECT_EQ(read(stamp, 5, 3).error().kind, IoKind::UnexpectedEof);

  struct Change {
    const char* what;
    std::function<void()> make;
  };
  const Change changes[] = {
      {"replaced by another file of the same size",
       [&] {
         write_text(folder / "new", "ABCDEFG");
         std::filesystem::rename(folder / "new", path);
       }},
      {"rewritten longer", [&] { write_text(path, "abcdefgh"); }},
      {"cut", [&] { std::filesystem::resize_file(path, 3); }},
      {"rewritten in place, same size",
       [&] {
         // Its time set apart from the first write's, whatever the
         // resolution of the system's clock.
         write_text(path, "ABCDEFG");
         const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       }},
  };
  for (const auto& change : changes) {
    const FileStamp before = stamp_of("abcdefg");
    ASSERT_EQ(read(before, 0, 7), "abcdefg") << change.what;
    change.make();
    auto refused = read(before, 0, 3);
    ASSERT_FALSE(refused) << change.what;
    EXPECT_EQ(refused.error().kind, IoKind::InvalidData) << change.what;
  }
  const FileStamp last = stamp_of("abcdefg");
  std::filesystem::remove(path);
  EXPECT_EQ(read(last, 0, 1).error().kind, IoKind::NotFound);
  // What was put in its place is never waited for, nor read.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(read(last, 0, 1).error().kind, IoKind::InvalidData);
}

TEST(ReplaceFile, WritesNewAndReplacesOldLeavingNoTemporary) {
  TempFolder folder;
  const auto target = folder / "c.json";
  ASSERT_TRUE(replace_file(target, "first"));
  EXPECT_EQ(read_text(target), "first");
  ASSERT_TRUE(replace_file(target, "second, longer"));
  ASSERT_TRUE(replace_file(target, "3rd"));
  EXPECT_EQ(read_text(target), "3rd");
  EXPECT_FALSE(std::filesystem::exists(folder / "c.json.tmp"));
}

TEST(ReplaceFile, AFailureKeepsTheOldContent) {
  TempFolder folder;
  const auto target = folder / "c.json";
  write_text(target, "old");
  // The temporary file cannot be made where a folder has its name.
  std::filesystem::create_directory(folder / "c.json.tmp");
  auto blocked = replace_file(target, "new");
  ASSERT_FALSE(blocked);
  EXPECT_FALSE(blocked.error().text.empty());
  EXPECT_EQ(read_text(target), "old");

  // A missing folder is not created here.
  EXPECT_FALSE(replace_file(folder / "absent" / "c.json", "new"));
  EXPECT_FALSE(std::filesystem::exists(folder / "absent"));
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

TEST(ReplaceFile, PrivateFilesAreTheUsersAloneAndNoPlantedLinkIsFollowed) {
  TempFolder folder;
  const auto target = folder / "code";
  write_text(target, "old");
  ::chmod(target.c_str(), 0644);
  ASSERT_TRUE(replace_file(target, "secret", FileAccess::Private));
  EXPECT_EQ(read_text(target), "secret");
  EXPECT_EQ(mode_of(target), 0600u);

  // A link under the temporary name would send the secret elsewhere.
  write_text(folder / "elsewhere", "");
  std::filesystem::create_symlink(folder / "elsewhere", folder / "code.tmp");
  EXPECT_FALSE(replace_file(target, "new secret", FileAccess::Private));
  EXPECT_EQ(read_text(folder / "elsewhere"), "");
  EXPECT_EQ(read_text(target), "secret");
}

TEST(CreateFolders, PrivateFoldersAreTheUsersAlone) {
  TempFolder folder;
  ASSERT_TRUE(create_folders(folder / "a/b", FileAccess::Private));
  EXPECT_EQ(mode_of(folder / "a"), 0700u);
  EXPECT_EQ(mode_of(folder / "a/b"), 0700u);
  EXPECT_TRUE(probe_writable(folder / "a/b", ".probe"));
  EXPECT_FALSE(std::filesystem::exists(folder / "a/b/.probe"));
  EXPECT_FALSE(probe_writable(folder / "absent", ".probe"));
}

TEST(MoveAside, ReplacesAnEarlierFileOfThatName) {
  TempFolder folder;
  write_text(folder / "c.json", "bad");
  write_text(folder / "c.illisible", "older");
  ASSERT_TRUE(move_aside(folder / "c.json", folder / "c.illisible"));
  EXPECT_FALSE(std::filesystem::exists(folder / "c.json"));
  EXPECT_EQ(read_text(folder / "c.illisible"), "bad");
  EXPECT_EQ(move_aside(folder / "c.json", folder / "c.illisible").error().kind, IoKind::NotFound);
}

TEST(MoveAside, KeepingGivesEachCopyANameOfItsOwn) {
  TempFolder folder;
  // Three damaged files in turn, then a folder in the file's place.
  for (const std::string_view bytes : {"one", "two", "three"}) {
    write_text(folder / "c.json", bytes);
    ASSERT_TRUE(move_aside_keeping(folder / "c.json", folder / "c.illisible"));
  }
  std::filesystem::create_directory(folder / "c.json");
  EXPECT_EQ(move_aside_keeping(folder / "c.json", folder / "c.illisible"), folder / "c-4.illisible");
  EXPECT_EQ(read_text(folder / "c.illisible"), "one");
  EXPECT_EQ(read_text(folder / "c-2.illisible"), "two");
  EXPECT_EQ(read_text(folder / "c-3.illisible"), "three");
  EXPECT_TRUE(std::filesystem::is_directory(folder / "c-4.illisible"));
  EXPECT_FALSE(std::filesystem::exists(folder / "c.json"));
  EXPECT_EQ(move_aside_keeping(folder / "c.json", folder / "c.illisible").error().kind, IoKind::NotFound);
}

TEST(RemoveFile, RemovesAndTakesAMissingFileAsDone) {
  TempFolder folder;
  write_text(folder / "f", "x");
  ASSERT_TRUE(remove_file(folder / "f"));
  EXPECT_FALSE(std::filesystem::exists(folder / "f"));
  EXPECT_TRUE(remove_file(folder / "f"));
  std::filesystem::create_directory(folder / "d");
  EXPECT_FALSE(remove_file(folder / "d"));  // a folder is not removed
}

// A line appended after a crash that cut the last one short stands on a
// line of its own; the cut bytes stay where they were.
TEST(AppendLine, StartsOnALineOfItsOwn) {
  struct Case {
    std::string_view before;  // empty: no file yet
    std::string_view after;
  };
  const Case kCases[] = {
      {"", "two\n"},
      {"one\n", "one\ntwo\n"},
      {"one\non", "one\non\ntwo\n"},
      {"one\nd\xc3", "one\nd\xc3\ntwo\n"},                                           // inside the two bytes of an "é"
      {std::string_view("one\n\0\0", 6), std::string_view("one\n\0\0\ntwo\n", 11)},  // zeros after a power cut
  };
  TempFolder folder;
  for (const auto& c : kCases) {
    std::filesystem::remove(folder / "j");
    if (!c.before.empty()) write_text(folder / "j", c.before);
    ASSERT_TRUE(append_line(folder / "j", "two\n"));
    EXPECT_EQ(read_text(folder / "j"), c.after) << c.before;
  }
  EXPECT_FALSE(append_line(folder / "absent" / "j", "x\n"));
}

// A disk that fills in the middle of a line: the bytes that went are taken
// back, and the file is as it was, whatever it ended in and wherever the
// space ended. When even that fails, the caller learns why, and the next
// line still stands on a line of its own.
TEST(AppendLine, AFullDiskLeavesTheWholeLineOrNothing) {
  struct Case {
    std::string_view before;  // empty: no file yet
    std::size_t room;         // the bytes the disk still takes
  };
  const Case kCases[] = {
      {"", 0}, {"", 3}, {"one\n", 0}, {"one\n", 1}, {"one\n", 4}, {"one\non", 1}, {"one\non", 3},
  };
  TempFolder folder;
  for (const auto& c : kCases) {
    std::filesystem::remove(folder / "j");
    if (!c.before.empty()) write_text(folder / "j", c.before);
    testing::FillingDisk disk;
    disk.room = c.room;
    const auto appended = append_line(folder / "j", "four\n", disk);
    ASSERT_FALSE(appended) << c.before << " " << c.room;
    EXPECT_EQ(appended.error().error.kind, IoKind::StorageFull);
    EXPECT_FALSE(appended.error().left_cut);
    EXPECT_EQ(read_text(folder / "j"), c.before) << c.before << " " << c.room;
  }

  write_text(folder / "j", "one\n");
  testing::FillingDisk disk;
  disk.room = 2;
  disk.cut_fails = true;
  const auto appended = append_line(folder / "j", "four\n", disk);
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().left_cut, io_error_from_errno(EIO));
  EXPECT_EQ(read_text(folder / "j"), "one\nfo");
  disk.room = testing::FillingDisk::kUnbounded;
  ASSERT_TRUE(append_line(folder / "j", "four\n", disk));
  EXPECT_EQ(read_text(folder / "j"), "one\nfo\nfour\n");
}

TEST(CreateFolders, MakesEveryParentAndRefusesAFileInTheWay) {
  TempFolder folder;
  ASSERT_TRUE(create_folders(folder / "a/b/c"));
  EXPECT_TRUE(std::filesystem::is_directory(folder / "a/b/c"));
  EXPECT_TRUE(create_folders(folder / "a/b/c"));
  write_text(folder / "file", "");
  EXPECT_FALSE(create_folders(folder / "file" / "sub"));
}

}  // namespace
}  // namespace vemro::platform
