#include "link/job_book.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "records/interrupted_job.hpp"
#include "support/filling_disk.hpp"
#include "support/language_scope.hpp"
#include "support/temp_folder.hpp"
#include "usage/journal_file.hpp"
#include "usage/usage_report.hpp"

namespace vemro::link {
namespace {

using usage::EndReason;
using usage::JournalReason;

TEST(JobBook, JournalsTheFirstReasonOfAJob) {
  vemro::testing::LanguageScope english("en");
  struct Case {
    std::vector<EndReason> reasons;
    bool completed;
    usage::JournalEvent event;
    std::optional<JournalReason> reason;
    std::optional<std::string> detail;
    std::optional<std::uint8_t> code;
  };
  const Case kCases[] = {
      {{}, true, usage::JournalEvent::End, std::nullopt, std::nullopt, std::nullopt},
      {{EndReason::stopped()}, true, usage::JournalEvent::End, std::nullopt, std::nullopt, std::nullopt},
      {{}, false, usage::JournalEvent::Interrupted, JournalReason::Unknown, "unknown cause", std::nullopt},
      {{EndReason::alarm(1, "hard limit"), EndReason::emergency_stop()},
       false,
       usage::JournalEvent::Interrupted,
       JournalReason::Alarm,
       "alarm 1: hard limit",
       1},
      {{EndReason::emergency_stop(), EndReason::closed()},
       false,
       usage::JournalEvent::Interrupted,
       JournalReason::EmergencyStop,
       "STOP requested",
       std::nullopt},
      {{EndReason::error(20, 7, "unsupported command")},
       false,
       usage::JournalEvent::Interrupted,
       JournalReason::Error,
       "error 20 at line 7: unsupported command",
       20},
  };
  for (const auto& c : kCases) {
    JobBook book;
    book.record_reason(EndReason::reset());  // no job yet: dropped
    const auto start = book.start(usage::JobStart{1000, "a.nc", "sim", 40, "Atelier", {}, {}, {}}, 5000);
    EXPECT_EQ(start.event, usage::JournalEvent::Start);
    for (const auto& reason : c.reasons) book.record_reason(reason);
    book.set_done(12);
    const auto end = book.end(c.completed, 7500, 1002500, "sim", "Atelier");
    ASSERT_TRUE(end);
    EXPECT_EQ(end->event, c.event);
    EXPECT_EQ(end->job, 1000u);
    EXPECT_EQ(end->lines_done, c.completed ? 40u : 12u);
    EXPECT_EQ(end->duration_s, 2.5);
    EXPECT_EQ(end->reason, c.reason);
    EXPECT_EQ(end->detail, c.detail);
    EXPECT_EQ(end->code, c.code);
    EXPECT_FALSE(book.job());
    EXPECT_FALSE(book.end(false, 8000, 0, "sim", {}));  // ended once
  }
  vemro::testing::LanguageScope french("fr");
  JobBook book;
  book.start(usage::JobStart{1, "a", "sim", 1, {}, {}, {}, {}}, 0);
  EXPECT_EQ(book.end(false, 0, 0, "sim", {})->detail, "cause inconnue");
}

// What the opening shows on the console of a record's job: its notices,
// then the failures of the end line's write.
std::vector<std::string> told(usage::JournalWriter& journal, const station::InterruptedJob& record) {
  auto notes = journal_unfinished_job(journal, record, 0);
  auto lines = std::move(notes.notices);
  lines.insert(lines.end(), notes.written.errors.begin(), notes.written.errors.end());
  return lines;
}

// The hub stopped during a job: the job's record, read back when the
// machine's link opens again, ends the job in the journal, once, so that
// the cut done before the stop counts towards its tools' wear.
TEST(JournalUnfinishedJob, EndsTheJobOfARecordOnceFromWhatTheRecordTells) {
  vemro::testing::LanguageScope english("en");
  vemro::testing::TempFolder folder;
  usage::JournalWriter writer(folder.path());
  const auto start = usage::start_entry({1000, "a.nc", "sim", 40, "Atelier", 90.0, {{1, "fraise", 400, 2000}}, {}});
  ASSERT_TRUE(usage::append_journal_entry(folder.path(), start));
  station::InterruptedJob record;
  record.file = "a.nc";
  record.total = 40;
  record.acked = 12;
  record.journal_job = 1000;
  record.duration_s = 61.5;
  const auto read_back = [](station::InterruptedJob job) {
    return *station::InterruptedJob::read(station::InterruptedJob::write(job, std::nullopt), "G0 X1\n", {});
  };

  EXPECT_TRUE(told(writer, read_back(record)).empty());
  EXPECT_TRUE(told(writer, read_back(record)).empty());
  const auto journal = usage::read_journal(folder.path());
  ASSERT_TRUE(journal);
  ASSERT_EQ(journal->size(), 2u);
  usage::JournalEntry end = (*journal)[1];
  EXPECT_FALSE(end.time.empty());
  end.time.clear();
  EXPECT_EQ(usage::journal_line(end),
            R"({"event":"interrupted","job":1000,"time":"","file":"a.nc","machine":"sim","lines":40,"lines_done":12,)"
            R"("duration_s":61.5,"reason":"unknown","detail":"Vemro stopped during the job","device":"Atelier"})"
            "\n");
  EXPECT_EQ(usage::sum_tool_cut_times(*journal), (std::vector<usage::ToolCutTotal>{{1, "fraise", 120}}));

  // A record that names no start line, or one the journal does not hold,
  // writes nothing.
  record.journal_job.reset();
  EXPECT_TRUE(told(writer, read_back(record)).empty());
  record.journal_job = 999;
  EXPECT_TRUE(told(writer, read_back(record)).empty());
  EXPECT_EQ(usage::read_journal(folder.path())->size(), 2u);
}

// Journals the start of job 1000 ("a.nc", 40 lines) and gives the job's
// record as read back after the hub stopped during it.
station::InterruptedJob started_job(const std::filesystem::path& journal) {
  EXPECT_TRUE(
      usage::append_journal_entry(journal, usage::start_entry({1000, "a.nc", "sim", 40, "Atelier", {}, {}, {}})));
  station::InterruptedJob record;
  record.file = "a.nc";
  record.total = 40;
  record.journal_job = 1000;
  return *station::InterruptedJob::read(station::InterruptedJob::write(record, std::nullopt), "", {});
}

// The disk is full as the machine connects: the job's end line waits in
// the session's writer, the console names the file, and the line goes
// first once the journal takes lines again.
TEST(JournalUnfinishedJob, AFullDiskKeepsTheEndLineInTheWriter) {
  vemro::testing::LanguageScope english("en");
  vemro::testing::TempFolder folder;
  vemro::testing::FillingDisk disk;
  usage::JournalWriter writer(folder.path(), disk);
  const auto read_back = started_job(folder.path());

  disk.room = 10;
  const auto notes = journal_unfinished_job(writer, read_back, 0);
  EXPECT_TRUE(notes.notices.empty());
  EXPECT_EQ(notes.written.errors,
            std::vector<std::string>{"journal not written (" + (folder / usage::kJournalFileName).string() +
                                     "): No space left on device; the record is kept and will be written once space "
                                     "returns"});
  EXPECT_EQ(usage::read_journal(folder.path())->size(), 1u);

  disk.room = vemro::testing::FillingDisk::kUnbounded;
  EXPECT_TRUE(writer.append(usage::start_entry({2000, "b.nc", "sim", 5, "Atelier", {}, {}, {}}), 0).written);
  const auto journal = usage::read_journal(folder.path());
  ASSERT_TRUE(journal);
  ASSERT_EQ(journal->size(), 3u);
  EXPECT_EQ((*journal)[1].event, usage::JournalEvent::Interrupted);
  EXPECT_EQ((*journal)[1].job, 1000u);
  EXPECT_EQ((*journal)[2].job, 2000u);
}

// A crash cut the line before the job's start short: the start line still
// stands whole, the job gets its end, and the console names the journal.
TEST(JournalUnfinishedJob, FindsTheStartAfterALineCutShort) {
  vemro::testing::LanguageScope english("en");
  vemro::testing::TempFolder folder;
  usage::JournalWriter writer(folder.path());
  vemro::testing::write_text(folder / usage::kJournalFileName, R"({"event":"end","job":7,"file":"pi)"
                                                               "\xc3");
  const auto read_back = started_job(folder.path());
  EXPECT_EQ(told(writer, read_back), std::vector<std::string>{"machining log: one unreadable line skipped in " +
                                                              (folder / usage::kJournalFileName).string()});
  const auto journal = usage::read_journal(folder.path());
  ASSERT_TRUE(journal);
  ASSERT_EQ(journal->size(), 2u);
  EXPECT_EQ((*journal)[1].event, usage::JournalEvent::Interrupted);
  EXPECT_EQ((*journal)[1].job, 1000u);
  EXPECT_TRUE(told(writer, read_back).empty()) << "ended and told once";

  // A journal that cannot be read at all is named, not skipped unseen.
  const auto file = folder / usage::kJournalFileName;
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  EXPECT_EQ(told(writer, read_back),
            std::vector<std::string>{"machining log " + file.string() +
                                     ": cannot be read (Is a directory); the interrupted job's end is not written in "
                                     "it"});
}

// The journal tells a record read back how its job really ended: a record
// written while the job ran (a full disk kept the later ones out) takes the
// reason and count of the job's interrupted line; a job that completed
// before its files went is not offered at all.
TEST(JournaledRecord, TheJournalsEndOfTheJobOverridesARecordLeftBehind) {
  vemro::testing::LanguageScope english("en");
  std::string gcode = "G21 G90 G94\nG0 Z1\nG0 X0 Y0\n";
  for (int i = 3; i < 300; ++i) gcode += fmt::format("G1 X{} Y{} F600\n", i % 9, i % 4);
  station::InterruptedJob running;  // as last written while the job ran
  running.file = "a.nc";
  running.total = 300;
  running.acked = 0;
  running.margin = 16;
  running.journal_job = 1000;
  const auto read_back = [&](const station::InterruptedJob& job) {
    return *station::InterruptedJob::read(station::InterruptedJob::write(job, std::nullopt), gcode, {});
  };
  const auto end = [](bool completed, std::optional<EndReason> reason) {
    return usage::end_entry(usage::JobEnd{1000, 2000, "a.nc", "sim", 300, 240, 12, "Atelier", completed, reason});
  };
  const auto start = usage::start_entry({1000, "a.nc", "sim", 300, "Atelier", {}, {}, {}});
  const auto other = usage::start_entry({900, "z.nc", "sim", 300, "Atelier", {}, {}, {}});

  struct Case {
    const char* name;
    std::vector<usage::JournalEntry> journal;
    std::optional<std::string> reason;  // none: not offered
    std::uint64_t acked;
  };
  const Case kCases[] = {
      {"stopped by a STOP", {start, end(false, EndReason::emergency_stop())}, "STOP requested", 240},
      {"another job's end", {other, start, usage::end_entry({900, 1, "z.nc", "sim", 3, 3, 1, "Atelier", true, {}})},
       "Vemro stopped during the job", 0},
      {"no end yet", {start}, "Vemro stopped during the job", 0},
      {"no journal", {}, "Vemro stopped during the job", 0},
      {"completed", {start, end(true, std::nullopt)}, std::nullopt, 0},
  };
  for (const auto& c : kCases) {
    vemro::testing::TempFolder folder;
    for (const auto& entry : c.journal) ASSERT_TRUE(usage::append_journal_entry(folder.path(), entry));
    const auto record = journaled_record(folder.path(), read_back(running));
    ASSERT_EQ(record.has_value(), c.reason.has_value()) << c.name;
    if (!record) continue;
    EXPECT_EQ(record->summary->reason, *c.reason) << c.name;
    EXPECT_EQ(record->summary->acked, c.acked) << c.name;
    if (c.acked > 0) {
      EXPECT_GT(record->summary->suggested_line, 1u) << c.name;
    }
    station::InterruptedJob counted = read_back(running);
    counted.acked = c.acked;
    EXPECT_EQ(record->summary->suggested_line,
              station::InterruptedJob::conclude(counted, "").summary->suggested_line)
        << c.name;
  }

  // A record without its journal line stands as it is.
  vemro::testing::TempFolder folder;
  ASSERT_TRUE(usage::append_journal_entry(folder.path(), end(true, std::nullopt)));
  station::InterruptedJob unnumbered = running;
  unnumbered.journal_job.reset();
  EXPECT_TRUE(journaled_record(folder.path(), read_back(unnumbered)));
}

}  // namespace
}  // namespace vemro::link
