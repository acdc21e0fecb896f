#include "usage/journal_writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "journal_sample.hpp"
#include "support/filling_disk.hpp"
#include "support/language_scope.hpp"
#include "support/temp_folder.hpp"
#include "usage/journal_file.hpp"

namespace vemro::usage {
namespace {

using vemro::testing::FillingDisk;
using vemro::testing::read_text;
using vemro::testing::TempFolder;

using sample::entry;

std::string text_of(const std::vector<JournalEntry>& entries) {
  std::string text;
  for (const auto& e : entries) text += journal_line(e);
  return text;
}

// Every line of the file reads as an entry: gives them, in order.
std::vector<JournalEntry> every_entry(const std::filesystem::path& folder) {
  std::vector<JournalEntry> read;
  EXPECT_EQ(visit_journal(folder, [&](JournalEntry& e) { read.push_back(e); }), 0u) << "a line does not read";
  return read;
}

std::string kept_notice(const std::filesystem::path& folder) {
  return "journal not written (" + (folder / kJournalFileName).string() +
         "): No space left on device; the record is kept and will be written once space returns";
}

// The disk fills in the middle of a line, wherever that falls in it: the
// file is as it was before, byte for byte; the line waits in memory, and
// once space returns it goes first, before the next one, and the journal
// says so once. Every line of the file reads.
TEST(JournalWriter, ALineTheDiskCannotTakeIsKeptAndWrittenFirstOnceSpaceReturns) {
  vemro::testing::LanguageScope english("en");
  const std::string end_line = journal_line(entry(1, JournalEvent::End));
  const std::size_t kRooms[] = {0, 1, end_line.size() / 2, end_line.size() - 1};
  for (const std::size_t room : kRooms) {
    TempFolder folder;
    FillingDisk disk;
    JournalWriter writer(folder.path(), disk);
    ASSERT_TRUE(writer.append(entry(1, JournalEvent::Start), 0).errors.empty());
    const std::string before = read_text(folder / kJournalFileName);

    disk.room = room;
    const auto failed = writer.append(entry(1, JournalEvent::End), 10);
    EXPECT_EQ(failed.errors, std::vector<std::string>{kept_notice(folder.path())}) << room;
    EXPECT_FALSE(failed.written);
    EXPECT_EQ(read_text(folder / kJournalFileName), before) << room;
    EXPECT_EQ(writer.kept(), 1u);

    disk.room = FillingDisk::kUnbounded;
    const auto written = writer.append(entry(2, JournalEvent::Start), 20);
    EXPECT_TRUE(written.errors.empty());
    EXPECT_EQ(written.written,
              "journal written again (" + (folder / kJournalFileName).string() + "): the kept record is in it");
    EXPECT_EQ(writer.kept(), 0u);
    const std::vector<JournalEntry> all{entry(1, JournalEvent::Start), entry(1, JournalEvent::End),
                                        entry(2, JournalEvent::Start)};
    EXPECT_EQ(read_text(folder / kJournalFileName), text_of(all)) << room;
    EXPECT_EQ(every_entry(folder.path()), all) << room;
    EXPECT_FALSE(writer.append(entry(2, JournalEvent::End), 30).written) << "told once";
  }
}

// While the disk stays full, each new line waits behind the kept ones; a
// retry writes them when due, not before, in order, and tells it once; a
// retry that fails again says nothing more.
TEST(JournalWriter, ARetryWritesTheKeptLinesInOrderWhenDue) {
  vemro::testing::LanguageScope french("fr");
  TempFolder folder;
  FillingDisk disk;
  disk.room = 0;
  JournalWriter writer(folder.path(), disk);
  const std::vector<JournalEntry> all{entry(1, JournalEvent::Start), entry(1, JournalEvent::Interrupted),
                                      entry(2, JournalEvent::Start)};
  EXPECT_EQ(writer.retry_due_ms(), std::nullopt);
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(writer.append(all[i], 1000 * i).errors.size(), 1u);
  }
  EXPECT_EQ(writer.append(entry(9, JournalEvent::Start), 2000).errors.front(),
            "journal des usinages non écrit (" + (folder / kJournalFileName).string() +
                ") : No space left on device ; la ligne est gardée et sera écrite dès que la place reviendra");
  EXPECT_EQ(writer.kept(), 4u);
  EXPECT_EQ(writer.retry_due_ms(), 2000 + JournalWriter::kRetryEveryMs);

  const std::uint64_t due = *writer.retry_due_ms();
  const auto again = writer.retry(due);
  EXPECT_TRUE(again.errors.empty());
  EXPECT_FALSE(again.written);
  EXPECT_EQ(read_text(folder / kJournalFileName), "");

  disk.room = FillingDisk::kUnbounded;
  EXPECT_FALSE(writer.retry(due + JournalWriter::kRetryEveryMs - 1).written) << "not due yet";
  EXPECT_EQ(writer.kept(), 4u);
  const auto written = writer.retry(due + JournalWriter::kRetryEveryMs);
  EXPECT_EQ(written.written, "journal des usinages de nouveau écrit (" + (folder / kJournalFileName).string() +
                                 ") : les 4 lignes gardées y sont");
  EXPECT_EQ(writer.retry_due_ms(), std::nullopt);
  auto expected = all;
  expected.push_back(entry(9, JournalEvent::Start));
  EXPECT_EQ(every_entry(folder.path()), expected);
}

// Memory holds so many lines: the next is lost, and so are those still
// kept when the writer closes, each named with the file. What is kept
// stays in order.
TEST(JournalWriter, ALineThatCannotBeKeptIsNamedLost) {
  vemro::testing::LanguageScope english("en");
  TempFolder folder;
  const std::string file = (folder / kJournalFileName).string();
  FillingDisk disk;
  disk.room = 0;
  JournalWriter writer(folder.path(), disk, 2);
  writer.append(entry(1, JournalEvent::Start), 0);
  writer.append(entry(1, JournalEvent::End), 0);
  EXPECT_EQ(writer.append(entry(2, JournalEvent::Start), 0).errors,
            std::vector<std::string>{"journal not written (" + file +
                                     "): No space left on device; 2 records already wait, so this one is lost: the "
                                     "start of job 2 (“f.nc”)"});
  EXPECT_EQ(writer.kept(), 2u);

  EXPECT_EQ(writer.close().errors,
            std::vector<std::string>{"journal not written (" + file +
                                     "): No space left on device; the connection ends, so the kept records are lost: "
                                     "the start of job 1 (“f.nc”), the end of job 1 (“f.nc”)"});
  EXPECT_EQ(writer.kept(), 0u);
  EXPECT_TRUE(writer.close().errors.empty());

  disk.room = FillingDisk::kUnbounded;
  writer.append(entry(3, JournalEvent::Start), 0);
  writer.append(entry(3, JournalEvent::End), 0);
  disk.room = 0;
  writer.append(entry(4, JournalEvent::Start), 0);
  disk.room = FillingDisk::kUnbounded;
  const auto closed = writer.close();
  EXPECT_TRUE(closed.errors.empty());
  EXPECT_TRUE(closed.written) << "the last try wrote it";
  EXPECT_EQ(every_entry(folder.path()),
            (std::vector<JournalEntry>{entry(3, JournalEvent::Start), entry(3, JournalEvent::End),
                                       entry(4, JournalEvent::Start)}));
}

// The part of a line that went before the disk filled cannot be taken
// back: that is told with the file, and the line, kept, is written on a
// line of its own once space returns; only the cut line does not read.
TEST(JournalWriter, ACutThatStaysIsTold) {
  vemro::testing::LanguageScope english("en");
  TempFolder folder;
  FillingDisk disk;
  JournalWriter writer(folder.path(), disk);
  writer.append(entry(1, JournalEvent::Start), 0);
  disk.room = 5;
  disk.cut_fails = true;
  const auto failed = writer.append(entry(1, JournalEvent::End), 0);
  const std::string file = (folder / kJournalFileName).string();
  EXPECT_EQ(failed.errors,
            (std::vector<std::string>{"journal cut short (" + file +
                                          "): the start of a record written before the failure could not be taken "
                                          "back (Input/output error); readers will skip that line",
                                      kept_notice(folder.path())}));
  disk.room = FillingDisk::kUnbounded;
  EXPECT_TRUE(writer.append(entry(2, JournalEvent::Start), 0).written);
  EXPECT_EQ(read_text(folder / kJournalFileName),
            text_of({entry(1, JournalEvent::Start)}) + journal_line(entry(1, JournalEvent::End)).substr(0, 5) + "\n" +
                text_of({entry(1, JournalEvent::End), entry(2, JournalEvent::Start)}));
}

}  // namespace
}  // namespace vemro::usage
