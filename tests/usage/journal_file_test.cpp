/*
 * Exercises the usage journal on disk, a file with one JSON entry per line, by writing it and
 * reading it back. Entries go in through append_journal_entry, or as raw text when a test needs
 * damaged lines. They come out through read_journal as a list, or through visit_journal, which
 * hands over each good entry and returns how many lines it skipped. skipped_lines_notice turns
 * such a count into a message and remembers what it told between calls, while unfinished_start
 * searches the same file for one job. Each test works in its own temporary folder, so neither
 * files nor remembered counts mix.
 */
#include "usage/journal_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "journal_sample.hpp"
#include "support/language_scope.hpp"
#include "support/temp_folder.hpp"

namespace vemro::usage {
namespace {

using testing::read_text;
using testing::TempFolder;
using testing::write_text;

using sample::entry;

TEST(AppendJournalEntry, CreatesTheFolderAndAppendsOneLineEach) {
  TempFolder folder;
  const auto journal = folder / "state" / "journal";
  ASSERT_TRUE(append_journal_entry(journal, entry(1, JournalEvent::Start)));
  ASSERT_TRUE(append_journal_entry(journal, entry(1, JournalEvent::End)));
  EXPECT_EQ(read_text(journal / "usinages.jsonl"),
            journal_line(entry(1, JournalEvent::Start)) + journal_line(entry(1, JournalEvent::End)));
  EXPECT_EQ(read_journal(journal),
            (std::vector<JournalEntry>{entry(1, JournalEvent::Start), entry(1, JournalEvent::End)}));
  // Machine files are for this user alone.
  EXPECT_EQ(std::filesystem::status(journal).permissions(), std::filesystem::perms::owner_all);

  // A plain file stands where the journal folder should be, so the folder cannot be made and the
  // append must report failure through its result.
  write_text(folder / "file", "");
  EXPECT_FALSE(append_journal_entry(folder / "file", entry(1, JournalEvent::Start)));
}

// A crash during an append leaves the journal ending in half a line: the
// next entry still stands on a line of its own, and every whole line reads.
TEST(AppendJournalEntry, AfterALineCutShortTheNextStandsWhole) {
  JournalEntry accented = entry(2, JournalEvent::Start);
  accented.file = "pièce.nc";
  const std::string torn = journal_line(accented);
  // The "è" takes two bytes in UTF-8 and find gives the index of the first, so a cut one past it
  // keeps that byte and loses the second. The torn line then ends in an incomplete character as
  // well as incomplete JSON.
  const std::size_t in_the_e = torn.find('\xc3') + 1;
  const std::size_t cuts[] = {torn.size() / 2, in_the_e};  // inside ASCII text; inside the two bytes of the "è"
  for (const std::size_t cut : cuts) {
    TempFolder folder;
    write_text(folder / "usinages.jsonl", journal_line(entry(1, JournalEvent::End)) + torn.substr(0, cut));
    // This append finds a file that does not end in a newline and must add one before its own
    // line, or its entry would be glued to the torn text and lost with it. The append after it
    // finds a proper ending and adds no extra newline, as the exact text below shows.
    ASSERT_TRUE(append_journal_entry(folder.path(), entry(3, JournalEvent::Start)));
    ASSERT_TRUE(append_journal_entry(folder.path(), entry(3, JournalEvent::Interrupted)));
    EXPECT_EQ(read_text(folder / "usinages.jsonl"), journal_line(entry(1, JournalEvent::End)) + torn.substr(0, cut) +
                                                        "\n" + journal_line(entry(3, JournalEvent::Start)) +
                                                        journal_line(entry(3, JournalEvent::Interrupted)))
        << cut;
    std::vector<JournalEntry> read;
    // The returned count covers the torn line alone; the three whole lines reach the callback in
    // file order.
    EXPECT_EQ(visit_journal(folder.path(), [&](JournalEntry& e) { read.push_back(e); }), 1u) << cut;
    EXPECT_EQ(read, (std::vector<JournalEntry>{entry(1, JournalEvent::End), entry(3, JournalEvent::Start),
                                               entry(3, JournalEvent::Interrupted)}))
        << cut;
  }
}

TEST(ReadJournal, SkipsBadLinesAndKeepsTheOrder) {
  TempFolder folder;
  // journal_line ends its text with a newline, so inserting before the last character gives a line
  // ending in "\r\n", which must still read.
  std::string line2 = journal_line(entry(2, JournalEvent::Start));
  line2.insert(line2.size() - 1, "\r");
  std::string cut = journal_line(entry(4, JournalEvent::Start));
  cut.resize(cut.size() / 2);
  // Without its newline the last entry is still complete JSON, so the end of the file must close a
  // line just as a newline does.
  std::string last = journal_line(entry(3, JournalEvent::Interrupted));
  last.pop_back();
  // Between the good lines stand an empty line, a blank one, text that is not JSON, an object
  // without the "machine" key, an event in capitals and half an entry. Job 3 comes last although
  // its number is lower than that of the cut job 4: order follows the file, not the job numbers.
  write_text(folder / "usinages.jsonl", journal_line(entry(1, JournalEvent::Start)) + "\n   \nnot json\n" +
                                            R"({"event":"start","job":9,"time":"t","file":"f","lines":1})"
                                            "\n" +
                                            line2 +
                                            R"({"event":"END","job":1,"time":"t","file":"f","machine":"m","lines":1})"
                                            "\n" +
                                            cut + "\n" + last);
  EXPECT_EQ(read_journal(folder.path()),
            (std::vector<JournalEntry>{entry(1, JournalEvent::Start), entry(2, JournalEvent::Start),
                                       entry(3, JournalEvent::Interrupted)}));
}

// A journal is read a piece at a time: lines that straddle two pieces, and
// a line longer than a piece, read as the others do.
TEST(ReadJournal, ReadsJournalsLargerThanItsPieces) {
  TempFolder folder;
  std::vector<JournalEntry> written;
  std::string text;
  for (std::uint64_t job = 0; job < 3000; ++job) {
    written.push_back(entry(job, JournalEvent::Start));
    // One file name of 200000 bytes puts a very long line in the middle, with ordinary lines on
    // both sides. The reader has to gather it whole and then find the next line's start again.
    if (job == 1500) written.back().file = std::string(200000, 'f');
    text += journal_line(written.back());
  }
  write_text(folder / "usinages.jsonl", text);
  EXPECT_EQ(read_journal(folder.path()), written);

  // The stray byte forms a last line with no newline. It must be dropped without costing any of
  // the 3000 entries before it.
  write_text(folder / "usinages.jsonl", text + "\xff");
  EXPECT_EQ(read_journal(folder.path()), written);
}

// Bytes that are not UTF-8 cost their own line only, wherever they stand
// in it; blank lines are not counted as skipped.
TEST(ReadJournal, MissingIsEmptyAndALineThatIsNotUtf8IsSkipped) {
  TempFolder folder;
  // A journal that does not exist yet is a success with no entries, not an error, and its skipped
  // count is 0.
  auto missing = read_journal(folder.path());
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  EXPECT_EQ(visit_journal(folder.path(), [](JournalEntry&) {}), 0u);

  // Each sequence breaks UTF-8 in its own way: a byte it never uses, a lead byte without its
  // follower, an overlong form, a surrogate, and a code point beyond the last valid one.
  constexpr std::string_view kBadBytes[] = {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"};
  const std::string line = journal_line(entry(2, JournalEvent::Start));
  // The newline of the entry is still at the end of this text. Bad lines built from it, or from
  // the whole line, are therefore followed by an additional empty line in the file, which must not
  // raise the count above 1.
  const std::string fields = line.substr(1);  // after the "{"
  for (auto bad : kBadBytes) {
    const std::string b(bad);
    const std::string kBadLines[] = {
        R"({"event":"start","job":2,"time":"t)" + b + R"(","file":"f","machine":"m","lines":1})",  // a value
        R"({"other":")" + b + R"(",)" + fields,                                                    // a value skipped
        R"({")" + b + R"(":1,)" + fields,                                                          // a key
        b + line,                                                                                  // outside strings
    };
    for (const auto& bad_line : kBadLines) {
      write_text(folder / "usinages.jsonl", journal_line(entry(1, JournalEvent::Start)) + "\n \t\r\n" + bad_line +
                                                "\n" + journal_line(entry(1, JournalEvent::End)));
      std::vector<JournalEntry> read;
      EXPECT_EQ(visit_journal(folder.path(), [&](JournalEntry& e) { read.push_back(e); }), 1u) << bad_line;
      EXPECT_EQ(read, (std::vector<JournalEntry>{entry(1, JournalEvent::Start), entry(1, JournalEvent::End)}))
          << bad_line;
    }
  }
  // Valid characters of two, three and four bytes must pass the UTF-8 check unchanged. The second
  // line is valid UTF-8 too and is skipped only because it is not JSON.
  JournalEntry multibyte = entry(3, JournalEvent::Start);
  multibyte.file = "é€😀";
  write_text(folder / "usinages.jsonl", journal_line(multibyte) + "é€😀 not json\n");
  std::vector<JournalEntry> read;
  EXPECT_EQ(visit_journal(folder.path(), [&](JournalEntry& e) { read.push_back(e); }), 1u);
  EXPECT_EQ(read, std::vector<JournalEntry>{multibyte});
}

// Told once for a journal, and again only when more of its lines are
// skipped; the file is named.
TEST(SkippedLinesNotice, NamesTheFileOnceForEachNewCount) {
  vemro::testing::LanguageScope english("en");
  TempFolder folder;
  const std::string file = (folder / "usinages.jsonl").string();
  EXPECT_EQ(skipped_lines_notice(folder.path(), 0), std::nullopt);
  // The count goes from 0 to 1, so there is something new to tell; the same count again gives
  // nothing, and neither does 0. A later 3 is told in full, as the total and not as the
  // difference.
  EXPECT_EQ(skipped_lines_notice(folder.path(), 1), "machining log: one unreadable line skipped in " + file);
  EXPECT_EQ(skipped_lines_notice(folder.path(), 1), std::nullopt);
  EXPECT_EQ(skipped_lines_notice(folder.path(), 0), std::nullopt);
  EXPECT_EQ(skipped_lines_notice(folder.path(), 3), "machining log: 3 unreadable lines skipped in " + file);
  vemro::testing::LanguageScope french("fr");
  EXPECT_EQ(skipped_lines_notice(folder.path(), 4), "journal des usinages : 4 lignes illisibles ignorées dans " + file);
  // Counts are remembered per journal: 1 is news for this folder even though the first one has
  // already reached 4.
  TempFolder other;
  EXPECT_EQ(skipped_lines_notice(other.path(), 1),
            "journal des usinages : une ligne illisible ignorée dans " + (other / "usinages.jsonl").string());
}

// A job's start line counts as unfinished until a line with its
// identifier ends it, wherever that line stands.
TEST(UnfinishedStart, FindsTheStartOfAJobWithNoEndYet) {
  TempFolder folder;
  EXPECT_EQ(unfinished_start(folder.path(), 1).value().start, std::nullopt) << "no journal";
  std::string lines;
  // Job 1 has only a start, so it is unfinished. Job 2 is closed by End and job 3 by Interrupted,
  // with another job's lines between. Job 4's Interrupted stands before its start and still closes
  // it. Job 5 has no line, so there is no start to find.
  for (const auto& e : {entry(1, JournalEvent::Start), entry(2, JournalEvent::Start), entry(2, JournalEvent::End),
                        entry(3, JournalEvent::Start), entry(4, JournalEvent::Interrupted),
                        entry(4, JournalEvent::Start), entry(3, JournalEvent::Interrupted)}) {
    lines += journal_line(e);
  }
  write_text(folder / "usinages.jsonl", lines + "not json\n");
  struct Case {
    std::uint64_t job;
    bool unfinished;
  };
  constexpr Case kCases[] = {{1, true}, {2, false}, {3, false}, {4, false}, {5, false}};
  for (const auto& c : kCases) {
    const auto found = unfinished_start(folder.path(), c.job);
    ASSERT_TRUE(found) << c.job;
    EXPECT_EQ(found->start, c.unfinished ? std::optional(entry(c.job, JournalEvent::Start)) : std::nullopt) << c.job;
    // The "not json" line is counted whichever job is asked for, even when no unfinished start is
    // found.
    EXPECT_EQ(found->skipped, 1u) << c.job;
  }
  // A line cut inside a character before the start line hides nothing.
  write_text(folder / "usinages.jsonl", "{\"file\":\"pi\xc3\n" + lines);
  const auto found = unfinished_start(folder.path(), 1);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->start, entry(1, JournalEvent::Start));
}

}  // namespace
}  // namespace vemro::usage
