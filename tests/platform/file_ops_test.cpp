#include "platform/file_ops.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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
  auto a_folder = read_file(folder.path());
  ASSERT_FALSE(a_folder);
  EXPECT_NE(a_folder.error().kind, IoKind::NotFound);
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

TEST(MoveAside, ReplacesAnEarlierFileOfThatName) {
  TempFolder folder;
  write_text(folder / "c.json", "bad");
  write_text(folder / "c.illisible", "older");
  ASSERT_TRUE(move_aside(folder / "c.json", folder / "c.illisible"));
  EXPECT_FALSE(std::filesystem::exists(folder / "c.json"));
  EXPECT_EQ(read_text(folder / "c.illisible"), "bad");
  EXPECT_EQ(move_aside(folder / "c.json", folder / "c.illisible").error().kind, IoKind::NotFound);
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

TEST(AppendFile, CreatesThenAppends) {
  TempFolder folder;
  ASSERT_TRUE(append_file(folder / "j", "one\n"));
  ASSERT_TRUE(append_file(folder / "j", "two\n"));
  EXPECT_EQ(read_text(folder / "j"), "one\ntwo\n");
  EXPECT_FALSE(append_file(folder / "absent" / "j", "x"));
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
