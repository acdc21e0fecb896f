/*
 * Checks the way from the job journal to the maintenance report. sum_tool_cut_times() pairs job
 * starts with their outcomes and gives seconds of cutting per tool; tool_rows() sets those totals
 * against the limits in the machine's counter, and task_rows() sets the counter's hours against
 * the service intervals. build_report() brings both together and words a reminder for whatever is
 * due, in the current language.
 */
#include "usage/usage_report.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/language_scope.hpp"

namespace vemro::usage {
namespace {

using vemro::testing::LanguageScope;

JournalEntry start(std::uint64_t job, std::uint64_t lines, std::vector<JobTool> tools) {
  JournalEntry e;
  e.event = JournalEvent::Start;
  e.job = job;
  e.lines = lines;
  e.tools = std::move(tools);
  return e;
}

// Without a value in done, the entry does not tell how far the job got, which is not the same as 0
// lines.
JournalEntry outcome(std::uint64_t job, JournalEvent event, std::optional<std::uint64_t> done) {
  JournalEntry e;
  e.event = event;
  e.job = job;
  e.lines_done = done;
  return e;
}

TEST(SumToolCutTimes, WeighsEachJobByItsLastOutcome) {
  const std::vector<JobTool> mill = {{1, "Fraise", 1200, 0}};
  constexpr auto kEnd = JournalEvent::End;
  constexpr auto kCut = JournalEvent::Interrupted;
  struct Case {
    const char* what;
    std::vector<JournalEntry> journal;
    double expected;  // 0: no total at all
  };
  // A job's planned 1200 s are weighed by lines done over lines planned, at most 1: 25 of 100
  // lines give 300 s, and 250 of 100 still give 1200. Entries are paired by job number, not by
  // their order, so an end may come before its start. In the last case job 2 gives 1200 s and job
  // 1, half done, 600 s. A start with 0 lines allows no such division and counts nothing.
  const Case kCases[] = {
      {"completed", {start(1, 100, mill), outcome(1, kEnd, 100)}, 1200},
      {"a quarter done", {start(1, 100, mill), outcome(1, kCut, 25)}, 300},
      {"more done than planned", {start(1, 100, mill), outcome(1, kCut, 250)}, 1200},
      {"no lines done told", {start(1, 100, mill), outcome(1, kCut, std::nullopt)}, 0},
      {"nothing done", {start(1, 100, mill), outcome(1, kCut, 0)}, 0},
      {"no lines in its start", {start(1, 0, mill), outcome(1, kCut, 5)}, 0},
      {"only a start line", {start(1, 100, mill)}, 0},
      {"the later of two ends", {start(1, 100, mill), outcome(1, kCut, 25), outcome(1, kEnd, 100)}, 1200},
      {"the later of two ends, reversed", {start(1, 100, mill), outcome(1, kEnd, 100), outcome(1, kCut, 50)}, 600},
      {"an end before its start", {outcome(1, kEnd, 100), start(1, 100, mill)}, 1200},
      {"two jobs", {start(1, 100, mill), start(2, 10, mill), outcome(2, kEnd, 10), outcome(1, kCut, 50)}, 1800},
  };
  for (const auto& c : kCases) {
    const auto totals = sum_tool_cut_times(c.journal);
    if (c.expected == 0) {
      EXPECT_TRUE(totals.empty()) << c.what;
    } else {
      EXPECT_EQ(totals, (std::vector<ToolCutTotal>{{1, "Fraise", c.expected}})) << c.what;
    }
  }
}

TEST(SumToolCutTimes, ToolsByNumberAndNameLargestFirst) {
  // The totals add up over jobs: 900 + 100 s for "big", 50 + 10 s for "z". The three names under
  // number 2 stay separate tools, and their equal 50 s are put in order of name.
  const std::vector<JournalEntry> journal = {
      start(1, 10, {{2, "b", 50, 0}, {2, "a", 50, 0}, {1, "z", 50, 0}, {2, "ab", 50, 0}, {3, "big", 900, 0}}),
      start(2, 10, {{3, "big", 100, 0}, {1, "z", 10, 0}}),
      outcome(1, JournalEvent::End, 10),
      outcome(2, JournalEvent::End, 10),
  };
  EXPECT_EQ(sum_tool_cut_times(journal),
            (std::vector<ToolCutTotal>{{3, "big", 1000}, {1, "z", 60}, {2, "a", 50}, {2, "ab", 50}, {2, "b", 50}}));
}

// The spindle has 1 h while "Bearings" was marked done at 3 h, so the time since that service
// would be negative; the rows must show 0.
MachineUsage counter_with_machine_hours(double hours) {
  MachineUsage u;
  u.machine_s = hours * 3600;
  u.spindle_s = 3600;
  u.since = "2024-01-01";
  u.tasks = {{"Lubrication", 50, Basis::Machine, 10, "2024-02-01"}, {"Bearings", 500, Basis::Spindle, 3, ""}};
  return u;
}

TEST(TaskRows, SoonAtNinetyPercentDueAtTheInterval) {
  struct Case {
    double machine_hours;
    double since_h;
    bool soon;
    bool due;
  };
  // The service was done at 10 h with an interval of 50 h, so "soon" begins at 45 h since then. 56
  // h gives 46 and is soon, 54 h gives 44 and is not. At 50 h the task is due, and soon stays true
  // with it.
  constexpr Case kCases[] = {{56, 46, true, false}, {54, 44, false, false}, {60, 50, true, true}, {4, 0, false, false}};
  for (const auto& c : kCases) {
    const auto rows = task_rows(counter_with_machine_hours(c.machine_hours));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (ReportTaskRow{0, "Lubrication", 50, Basis::Machine, c.since_h, c.due, c.soon, "2024-02-01"}))
        << c.machine_hours;
    EXPECT_EQ(rows[1].since_h, 0);  // done at 3 h, one spindle hour counted
    EXPECT_EQ(rows[1].index, 1u);
  }
}

TEST(ToolRows, WearSinceTheLastReplacementAgainstTheLimit) {
  MachineUsage u;
  // Wear is the total less the baseline: 40 h - 12 h = 28 h, below the limit of 30 h. "Foret" is
  // due on reaching its 10 h exactly. "autre" shares the number 4 but has no cutting time, so it
  // gets no row and its 1 h limit touches no other tool. A tool without a limit is listed and
  // never due.
  u.tool_limits = {{3, "Fraise 6", 30, 43200, "2024-04-01"}, {4, "autre", 1, 0, ""}, {4, "Foret", 10, 0, ""}};
  const std::vector<ToolCutTotal> totals = {{3, "Fraise 6", 40 * 3600}, {4, "Foret", 36000}, {4, "Foret 2", 7200}};
  EXPECT_EQ(tool_rows(totals, u), (std::vector<ReportToolRow>{
                                      {3, "Fraise 6", 144000, 28, 30.0, false, "2024-04-01"},
                                      {4, "Foret", 36000, 10, 10.0, true, ""},
                                      {4, "Foret 2", 7200, 2, std::nullopt, false, ""},
                                  }));
}

TEST(BuildReport, RemindersOfDueTasksThenDueTools) {
  MachineUsage u = counter_with_machine_hours(60);
  u.tool_limits = {{4, "Foret", 12, 0, ""}};
  const std::vector<ToolCutTotal> totals = {{4, "Foret", 12.5 * 3600}};
  {
    LanguageScope english("en");
    const auto report = build_report(u, totals);
    EXPECT_EQ(report.reminders,
              (std::vector<std::string>{"Maintenance due: Lubrication (50 h since the last one, interval of 50 h).",
                                        "Tool T4 Foret: 12.5 h of cutting, past the threshold of 12 h. Check it."}));
    EXPECT_EQ(report.machine_h, 60);
    EXPECT_EQ(report.spindle_h, 1);
    EXPECT_EQ(report.since, "2024-01-01");
  }
  LanguageScope french("fr");
  // Now 12.5 h since the service, so the task's reminder goes and the tool's stays. The French
  // text writes the decimal with a comma.
  u.tasks[0].done_at_h = 47.5;
  EXPECT_EQ(build_report(u, totals).reminders,
            (std::vector<std::string>{"Outil T4 Foret : 12,5 h de coupe, au-delà du seuil de 12 h. Vérifiez-le."}));
  u.tasks[0].done_at_h = 0;
  // With no cutting totals there is no tool row, so the limit on "Foret" gives no reminder.
  EXPECT_EQ(
      build_report(u, {}).reminders,
      (std::vector<std::string>{"Entretien à faire : Lubrication (60 h depuis le dernier, intervalle de 50 h)."}));
}

}  // namespace
}  // namespace vemro::usage
