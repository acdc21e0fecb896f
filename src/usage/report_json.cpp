/*
 * Builds a machine's usage report from its counter and its journal, and turns it into JSON. The
 * path runs from read_counter or a fresh counter, through a tally of the journal's cutting times,
 * to build_report and then report_value. A counter that cannot be read ends the work with an
 * error, while a failing journal merely empties the tally.
 */
#include "usage/report_json.hpp"

#include <cmath>

#include "usage/counter_store.hpp"
#include "usage/journal_file.hpp"
#include "usage/timestamp.hpp"

namespace vemro::usage {
namespace {

// JSON has no form for NaN or infinity, so they become null.
json::Value real(double value) { return std::isfinite(value) ? json::Value(value) : json::Value(nullptr); }

json::Value task_value(const ReportTaskRow& row) {
  json::Value v = json::Value::object();
  v["basis"] = basis_name(row.basis);
  v["done_on"] = row.done_on;
  v["due"] = row.due;
  v["every_h"] = real(row.every_h);
  v["index"] = static_cast<std::uint64_t>(row.index);
  v["name"] = row.name;
  v["since_h"] = real(row.since_h);
  v["soon"] = row.soon;
  return v;
}

json::Value tool_value(const ReportToolRow& row) {
  json::Value v = json::Value::object();
  v["cut_s"] = real(row.cut_s);
  v["done_on"] = row.done_on;
  v["due"] = row.due;
  // Null stands for both a missing limit and one that is not finite.
  v["limit_h"] = row.limit_h ? real(*row.limit_h) : json::Value(nullptr);
  v["name"] = row.name;
  v["number"] = row.number;
  v["used_h"] = real(row.used_h);
  return v;
}

}  // namespace

json::Value report_value(const UsageReport& report) {
  json::Value v = json::Value::object();
  v["machine_h"] = real(report.machine_h);
  v["reminders"] = report.reminders;
  v["since"] = report.since;
  v["spindle_h"] = real(report.spindle_h);
  json::Value tasks = json::Value::array();
  for (const auto& row : report.tasks) tasks.push_back(task_value(row));
  v["tasks"] = std::move(tasks);
  json::Value tools = json::Value::array();
  for (const auto& row : report.tools) tools.push_back(tool_value(row));
  v["tools"] = std::move(tools);
  return v;
}

std::expected<ReportAnswer, std::string> read_report(const ReportSource& source) {
  MachineUsage usage;
  std::optional<std::string> notice;
  if (source.counter_file) {
    // A notice can come with a successful load, so it travels on with the answer and does not stop
    // the report.
    auto loaded = read_counter(*source.counter_file);
    if (!loaded) return std::unexpected(cannot_read_text(loaded.error()));
    usage = std::move(loaded->usage);
    notice = std::move(loaded->notice);
  } else {
    usage = MachineUsage::fresh(today_text());
  }

  // Only the lines of this machine count; the rest are read and dropped.
  ToolCutTally tally;
  std::optional<std::string> journal_notice;
  if (source.journal_folder) {
    auto read = visit_journal(*source.journal_folder, [&](const JournalEntry& entry) {
      // The match is on the exact name, so lines written under another machine name are not
      // counted.
      if (entry.device == source.machine_name) tally.add(entry);
    });
    if (read) {
      // The count covers the whole shared journal: a line that does not read cannot be matched to
      // a machine.
      journal_notice = skipped_lines_notice(*source.journal_folder, *read);
    } else {
      // Entries seen before the read error are already in the tally; dropping them avoids a report
      // with partial cutting times.
      tally = {};
    }
  }

  json::Value report = report_value(build_report(usage, tally.totals()));
  report["is_virtual"] = source.is_virtual;
  return ReportAnswer{std::move(report), std::move(notice), std::move(journal_notice)};
}

}  // namespace vemro::usage
