/*
 * Drives the read and the read-change-write cycle of the counter on real files. Each test gives
 * apply_and_save an action and a path, then compares the returned usage with the text on disk. The
 * store also holds the counters it last saved, which matters when the file vanishes between two
 * calls. The last test runs two threads on one path to show that whole cycles exclude each other.
 */
#include "usage/counter_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "support/language_scope.hpp"
#include "support/other_user.hpp"
#include "support/temp_folder.hpp"
#include "usage/timestamp.hpp"

namespace vemro::usage {
namespace {

using vemro::testing::LanguageScope;
using testing::read_text;
using testing::TempFolder;
using testing::write_text;

// read_counter takes no date and fills in today's itself. Reading alone must not create the state
// folder.
TEST(ReadCounter, NoFileGivesTodaysFreshCounterAndWritesNothing) {
  TempFolder folder;
  const auto path = folder / "Compteurs" / "cnc.json";
  auto read = read_counter(path);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->usage, MachineUsage::fresh(today_text()));
  EXPECT_FALSE(std::filesystem::exists(folder / "Compteurs"));
}

// The first change has no file to start from, so it applies to a fresh counter dated today: 0 +
// 7200 machine seconds.
TEST(ApplyAndSave, CreatesTheFolderAndWritesTheChangedCounter) {
  LanguageScope english("en");
  TempFolder folder;
  const auto path = folder / "Compteurs" / "cnc.json";
  auto saved = apply_and_save(path, AddTime{7200, 60});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->usage.machine_s, 7200);
  EXPECT_EQ(saved->usage.since, today_text());
  EXPECT_EQ(read_text(path), counter_text(saved->usage));
  // The text is written under this temporary name first, and nothing of it may remain after a
  // successful save.
  EXPECT_FALSE(std::filesystem::exists(folder / "Compteurs" / "cnc.json.tmp"));
  // The folder made by the save is open to its owner alone (0700).
  EXPECT_EQ(std::filesystem::status(folder / "Compteurs").permissions(), std::filesystem::perms::owner_all);

  // A second change starts from the first; a folder deleted while the hub
  // runs comes back, with the counters last saved rather than from zero,
  // and that is told.
  std::filesystem::remove_all(folder / "Compteurs");
  // The file is gone, so the 7200 seconds can come only from the counters held in memory. Starting
  // from zero here would lose them.
  saved = apply_and_save(path, SetToolLimit{1, "V", 2});
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->usage.machine_s, 7200);
  EXPECT_EQ(saved->notice, "counter file " + path.string() +
                               " gone (state folder deleted?): made again from the counters the hub held");
  // The file exists again and the next change builds on it: the tool limit set just before is
  // still there.
  saved = apply_and_save(path, AddTime{10, 0});
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->usage.tool_limits.size(), 1u);
  EXPECT_EQ(read_counter(path)->usage, saved->usage);
}

// An action that does not fit the counter fails before anything is written: no file appears where
// there was none, and an existing one keeps its bytes. A fresh counter has three tasks but no tool
// limit, so ToolReplaced is refused too.
TEST(ApplyAndSave, ARefusalWritesNothing) {
  TempFolder folder;
  const auto path = folder / "cnc.json";
  EXPECT_FALSE(apply_and_save(path, TaskDone{3}));
  EXPECT_FALSE(std::filesystem::exists(path));
  ASSERT_TRUE(apply_and_save(path, AddTime{1, 1}));
  const std::string before = read_text(path);
  EXPECT_FALSE(apply_and_save(path, ToolReplaced{1, "x", 1}));
  EXPECT_EQ(read_text(path), before);
}

// Write and read failures are provoked with folders standing where files are expected, which needs
// no change of permissions. The message follows the language in force when the call fails.
TEST(ApplyAndSave, FileErrorsAreWordedAndChangeNothing) {
  LanguageScope english("en");
  TempFolder folder;
  const auto path = folder / "cnc.json";
  ASSERT_TRUE(apply_and_save(path, AddTime{1, 1}));
  const std::string before = read_text(path);
  // The temporary file cannot be made where a folder has its name.
  std::filesystem::create_directories(folder / "cnc.json.tmp");
  auto blocked = apply_and_save(path, AddTime{1, 1});
  ASSERT_FALSE(blocked);
  // The file is named whole: the folder to free on a full disk.
  EXPECT_TRUE(blocked.error().starts_with("counter: cannot write (" + path.string() + "): ")) << blocked.error();
  EXPECT_EQ(read_text(path), before);

  std::filesystem::create_directories(folder / "dir.json");
  auto unreadable = apply_and_save(folder / "dir.json", AddTime{1, 1});
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().starts_with("counter: cannot read (")) << unreadable.error();

  LanguageScope french("fr");
  EXPECT_TRUE(apply_and_save(path, AddTime{1, 1})
                  .error()
                  .starts_with("compteur : écriture impossible (" + path.string() + ") : "));
  EXPECT_TRUE(
      apply_and_save(folder / "dir.json", AddTime{1, 1}).error().starts_with("compteur : lecture impossible ("));
  // Neither failed change on this path, the English nor the French one, reached the file.
  EXPECT_EQ(read_text(path), before);
}

// A damaged file is treated unlike a deleted one: the counters start afresh instead of being made
// again from those held, so machine_s is 0 + 5 here.
TEST(ApplyAndSave, AnUnreadableFileIsSetAsideNeverWrittenOver) {
  LanguageScope english("en");
  TempFolder folder;
  const auto path = folder / "cnc.json";
  write_text(path, "{\"machine_s\": \"12\"}");
  auto saved = apply_and_save(path, AddTime{5, 0});
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->notice);
  EXPECT_EQ(saved->usage.machine_s, 5);
  EXPECT_EQ(read_text(folder / "cnc.illisible"), "{\"machine_s\": \"12\"}");

  // Damaged again: both copies are kept, each told by its own name.
  write_text(path, "garbage");
  auto again = apply_and_save(path, AddTime{1, 0});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->notice, "unreadable counter file set aside as " + (folder / "cnc-2.illisible").string() +
                               "; the counters start afresh");
  EXPECT_EQ(read_text(folder / "cnc.illisible"), "{\"machine_s\": \"12\"}");
  EXPECT_EQ(read_text(folder / "cnc-2.illisible"), "garbage");

  // When it cannot be set aside, the change fails and the file stays.
  write_text(path, "garbage");
  // With the folder closed to changes, the damaged file cannot be renamed. The save must then
  // fail, as going on would replace the text that is still in place.
  std::filesystem::permissions(folder.path(), std::filesystem::perms(0555));
  std::filesystem::permissions(path, std::filesystem::perms(0644));
  EXPECT_TRUE(vemro::testing::holds_as_other_user([&] { return !apply_and_save(path, AddTime{5, 0}); }));
  std::filesystem::permissions(folder.path(), std::filesystem::perms(0700));
  EXPECT_EQ(read_text(path), "garbage");
}

// A client's changes and a session's time writes meet only in the lock:
// none may be lost.
TEST(ApplyAndSave, ConcurrentChangesAllReachTheFile) {
  // The two threads make 2000 saves in all, so a folder in memory is asked for to spare the disk.
  TempFolder folder(TempFolder::Where::MemoryIfAny);
  const auto path = folder / "Compteurs" / "cnc.json";
  constexpr int kActions = 1000;
  // ASSERT_TRUE returns from the enclosing function, so the lambda must return void, and a failure
  // ends the loop of its own thread without stopping the other.
  auto run = [&](UsageAction action) {
    for (int i = 0; i < kActions; ++i) {
      auto saved = apply_and_save(path, action);
      ASSERT_TRUE(saved) << saved.error();
    }
  };
  // The threads change different fields, so a save made from a stale read would undo the other
  // thread's step. With none lost, the sums are 1000 x 1 machine seconds and 1000 x 2 spindle
  // seconds.
  std::thread session(run, AddTime{1, 0});
  std::thread client(run, AddTime{0, 2});
  session.join();
  client.join();
  auto final_counter = read_counter(path);
  ASSERT_TRUE(final_counter);
  EXPECT_EQ(final_counter->usage.machine_s, kActions);
  EXPECT_EQ(final_counter->usage.spindle_s, 2 * kActions);
}

}  // namespace
}  // namespace vemro::usage
