/*
 * Checks the usage report from its JSON form up to the complete answer. report_value turns a
 * filled report into JSON, while read_report builds one from two sources: the counter file gives
 * the machine hours and tasks, and the journal lines of the requested device give the tools. The
 * two sources fail differently: an unreadable journal leaves the tools empty, but an unreadable
 * counter fails the whole request. Messages follow the language scope in force, so tests that
 * compare text set one first.
 */
#include "usage/report_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>

#include "support/language_scope.hpp"
#include "support/temp_folder.hpp"
#include "usage/counter_store.hpp"
#include "usage/journal_file.hpp"
#include "usage/timestamp.hpp"

namespace vemro::usage {
namespace {

using vemro::testing::LanguageScope;
using testing::read_text;
using testing::TempFolder;
using testing::write_text;

TEST(ReportValue, KeysInByteOrderAndNonFiniteAsNull) {
  UsageReport report;
  report.since = "2024-01-01";
  report.machine_h = 1.5;
  report.spindle_h = std::numeric_limits<double>::infinity();
  report.tasks = {{0, "Graissage", 50, Basis::Spindle, 46, false, true, ""}};
  report.tools = {{3, "Fraise", 7200, 2, std::nullopt, false, ""}, {4, "V", NAN, 1, 0.5, true, "2024-02-02"}};
  report.reminders = {"r"};
  // The comparison is on the exact text, so it fixes the key order and the number forms: hours
  // keep a decimal part, as in 50.0, while index and number stay integers. Infinity, NaN and an
  // absent limit all come out as null.
  EXPECT_EQ(
      json::to_compact(report_value(report)),
      R"({"machine_h":1.5,"reminders":["r"],"since":"2024-01-01","spindle_h":null,)"
      R"("tasks":[{"basis":"spindle","done_on":"","due":false,"every_h":50.0,"index":0,"name":"Graissage",)"
      R"("since_h":46.0,"soon":true}],)"
      R"("tools":[{"cut_s":7200.0,"done_on":"","due":false,"limit_h":null,"name":"Fraise","number":3,"used_h":2.0},)"
      R"({"cut_s":null,"done_on":"2024-02-02","due":true,"limit_h":0.5,"name":"V","number":4,"used_h":1.0}]})");
}

// Only a Start entry carries the tool and its cut_s; for any other event the argument has no
// effect.
JournalEntry line(std::uint64_t job, JournalEvent event, std::optional<std::string> device, double cut_s) {
  JournalEntry e;
  e.event = event;
  e.job = job;
  e.lines = 10;
  e.lines_done = 10;
  e.device = std::move(device);
  if (event == JournalEvent::Start) e.tools = {{1, "Fraise", cut_s, 0}};
  return e;
}

TEST(ReadReport, CountsOnlyTheJournalLinesOfTheMachine) {
  TempFolder folder;
  const auto counter = folder / "Compteurs" / "cnc.json";
  const auto journal = folder / "journal";
  // 7200 seconds in the counter are the 2.0 machine hours expected below. They come from this file
  // and not from the journal.
  ASSERT_TRUE(apply_and_save(counter, AddTime{7200, 0}));
  // Only the exact name "Atelier" may count: not the longer name, the missing one or the lowercase
  // one. The cutting times differ so that a wrong sum shows which line slipped in; 3610, for
  // example, would mean the entry without a device.
  const std::pair<std::optional<std::string>, double> kJobs[] = {
      {"Atelier", 3600}, {"Atelier (CNC virtuelle)", 100}, {std::nullopt, 10}, {"atelier", 1}};
  std::uint64_t job = 1;
  for (const auto& [device, cut_s] : kJobs) {
    ASSERT_TRUE(append_journal_entry(journal, line(job, JournalEvent::Start, device, cut_s)));
    // The increment waits for the End line so that both lines of a job share one identifier.
    ASSERT_TRUE(append_journal_entry(journal, line(job++, JournalEvent::End, device, 0)));
  }

  for (bool is_virtual : {false, true}) {
    auto answer = read_report({counter, journal, "Atelier", is_virtual});
    ASSERT_TRUE(answer) << answer.error();
    const auto& report = answer->report;
    EXPECT_EQ(report["is_virtual"], is_virtual);
    EXPECT_EQ(report["machine_h"], 2.0);
    ASSERT_EQ(report["tools"].size(), 1u);
    EXPECT_EQ(report["tools"][0]["cut_s"], 3600.0);
    EXPECT_FALSE(answer->notice);
  }

  // Lines that do not read (cut short inside an "è", not UTF-8) cost
  // themselves only; the console is told once of the file.
  LanguageScope english("en");
  const std::string whole = read_text(journal / "usinages.jsonl");
  // One bad line goes before the good ones and one after, so the tools must still add up to 3600
  // and the notice must say 2. The second read finds the same count and stays silent.
  write_text(journal / "usinages.jsonl", "{\"file\":\"pi\xc3\n" + whole + "\xff\n");
  for (int read = 0; read < 2; ++read) {
    auto answer = read_report({counter, journal, "Atelier", false});
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->report["tools"].size(), 1u);
    EXPECT_EQ(answer->report["tools"][0]["cut_s"], 3600.0);
    EXPECT_EQ(answer->journal_notice, read == 0
                                          ? std::optional<std::string>("machining log: 2 unreadable lines skipped in " +
                                                                       (journal / "usinages.jsonl").string())
                                          : std::nullopt);
  }
  // One that cannot be read at all counts as empty.
  std::filesystem::remove(journal / "usinages.jsonl");
  // A folder under the journal's file name exists but cannot be read as a file, which sets this
  // case apart from a missing journal.
  std::filesystem::create_directory(journal / "usinages.jsonl");
  auto answer = read_report({counter, journal, "Atelier", false});
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->report["tools"].empty());
}

TEST(ReadReport, WithoutADataFolderAFreshCounterInMemory) {
  LanguageScope english("en");
  // With neither path given, the report starts today at zero hours, with three default tasks named
  // in the current language and no tools.
  auto answer = read_report({std::nullopt, std::nullopt, "Atelier", false});
  ASSERT_TRUE(answer);
  const auto& report = answer->report;
  EXPECT_EQ(report["since"], today_text());
  EXPECT_EQ(report["machine_h"], 0.0);
  ASSERT_EQ(report["tasks"].size(), 3u);
  EXPECT_EQ(report["tasks"][0]["name"], "Lubrication");
  EXPECT_TRUE(report["tools"].empty());
}

TEST(ReadReport, FailsOnlyWhenTheCounterCannotBeRead) {
  LanguageScope english("en");
  TempFolder folder;
  // A folder in place of the counter file makes the read itself fail, and the caller gets an error
  // instead of a report.
  std::filesystem::create_directories(folder / "cnc.json");
  auto answer = read_report({folder / "cnc.json", folder / "journal", "Atelier", false});
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("counter: cannot read (")) << answer.error();

  // Here the file can be read but its JSON is incomplete. The report is still given, with a
  // notice, and a file with the extension "illisible" appears beside it.
  write_text(folder / "bad.json", "{");
  answer = read_report({folder / "bad.json", folder / "journal", "Atelier", false});
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->notice);
  EXPECT_TRUE(std::filesystem::exists(folder / "bad.illisible"));
}

}  // namespace
}  // namespace vemro::usage
