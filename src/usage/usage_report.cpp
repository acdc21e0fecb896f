/*
 * Computes a machine's report in two stages: the tally turns journal entries into weighted cutting
 * seconds per tool, then build_report sets those totals and the counter's tasks against their
 * limits and intervals. The tally keeps starts and outcomes apart and joins them by job number
 * only in totals(), so the order in which the two arrive does not matter. The row builders decide
 * what is due, and the reminders follow their flags.
 */
#include "usage/usage_report.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <iterator>
#include <map>
#include <string_view>
#include <utility>

#include "i18n/number_text.hpp"
#include "i18n/text.hpp"

namespace vemro::usage {
namespace {

std::string hours_text(double hours) { return i18n::format_trimmed(hours, 1); }

// A tool's identity, ordered by number, then name in byte order; looked up
// by a view so that summing copies no name.
struct ToolKeyView {
  std::uint32_t number;
  std::string_view name;
  auto operator<=>(const ToolKeyView&) const = default;
};

// The mixed comparisons, with std::less<> in the map, let find() take a ToolKeyView without
// building a string. All of them go through the view, so lookup and map order cannot disagree.
struct ToolKey {
  std::uint32_t number;
  std::string name;
  operator ToolKeyView() const { return {number, name}; }
  friend bool operator<(const ToolKey& a, const ToolKey& b) { return ToolKeyView(a) < ToolKeyView(b); }
  friend bool operator<(const ToolKey& a, const ToolKeyView& b) { return ToolKeyView(a) < b; }
  friend bool operator<(const ToolKeyView& a, const ToolKey& b) { return a < ToolKeyView(b); }
};

}  // namespace

// Gives each tool a dense id in order of first sight: 0, then 1, and so on. Entries are never
// removed, so each id stays below ids.size() and can index the sums in totals().
struct ToolCutTally::Tools {
  std::map<ToolKey, std::size_t, std::less<>> ids;

  std::size_t id(std::uint32_t number, std::string_view name) {
    auto found = ids.find(ToolKeyView{number, name});
    if (found == ids.end()) found = ids.emplace(ToolKey{number, std::string(name)}, ids.size()).first;
    return found->second;
  }
};

// Defined here because unique_ptr needs the complete Tools to destroy it. A moved-from tally holds
// no Tools and must be assigned a new value before it is used again.
ToolCutTally::ToolCutTally() : tools_(std::make_unique<Tools>()) {}
ToolCutTally::~ToolCutTally() = default;
ToolCutTally::ToolCutTally(ToolCutTally&&) noexcept = default;
ToolCutTally& ToolCutTally::operator=(ToolCutTally&&) noexcept = default;

void ToolCutTally::add(const JournalEntry& entry) {
  if (entry.event != JournalEvent::Start) {
    outcomes_.push_back({entry.job, entry.event, entry.lines_done});
    return;
  }
  if (entry.tools.empty()) return;
  // The uses of all starts share one array, and each start keeps its half-open range. With 3 uses
  // stored and 2 tools in this entry, the range is 3 to 5.
  const std::size_t first = uses_.size();
  for (const auto& tool : entry.tools) uses_.push_back({tools_->id(tool.number, tool.name), tool.cut_time_s});
  starts_.push_back({entry.job, entry.lines, first, uses_.size()});
}

// Each start weighed by its job's last outcome: fully when it ended, by the
// share of its lines done when interrupted; skipped without an outcome, or
// when the share cannot be told or is nothing.
std::vector<ToolCutTotal> ToolCutTally::totals() const {
  auto outcomes = outcomes_;
  // A stable sort keeps file order within a job, so the element just before upper_bound is that
  // job's last outcome. It works on a copy because totals() is const and more entries may follow.
  std::stable_sort(outcomes.begin(), outcomes.end(), [](const Outcome& a, const Outcome& b) { return a.job < b.job; });
  auto last_outcome = [&](std::uint64_t job) -> const Outcome* {
    auto after = std::upper_bound(outcomes.begin(), outcomes.end(), job,
                                  [](std::uint64_t j, const Outcome& o) { return j < o.job; });
    if (after == outcomes.begin() || std::prev(after)->job != job) return nullptr;
    return &*std::prev(after);
  };

  // An empty sum marks a tool that no counted start has used. It is left out of the result,
  // whereas a counted sum of 0 s stays in.
  std::vector<std::optional<double>> sums(tools_->ids.size());
  for (const auto& start : starts_) {
    const Outcome* outcome = last_outcome(start.job);
    if (outcome == nullptr) continue;
    double weight = 1;
    if (outcome->event == JournalEvent::Interrupted) {
      if (start.lines == 0 || !outcome->lines_done) continue;
      // With 400 of 1000 lines done, a planned 600 s counts as 240 s. The cap keeps a lines_done
      // above the start's line count from weighing more than a full run.
      weight = std::min(static_cast<double>(*outcome->lines_done) / static_cast<double>(start.lines), 1.0);
      if (!(weight > 0)) continue;
    }
    for (std::size_t u = start.first_use; u < start.end_use; ++u) {
      auto& sum = sums[uses_[u].tool];
      sum = sum.value_or(0) + uses_[u].cut_time_s * weight;
    }
  }

  // By number and name first, then largest first, keeping that order
  // among equal totals.
  std::vector<ToolCutTotal> totals;
  for (const auto& [key, id] : tools_->ids) {
    if (sums[id]) totals.push_back({key.number, key.name, *sums[id]});
  }
  std::stable_sort(totals.begin(), totals.end(), [](const ToolCutTotal& a, const ToolCutTotal& b) {
    // strong_order also ranks NaN, so the sort gets the consistent ordering it requires, which a
    // plain `>` would not give.
    return std::strong_order(a.cut_s, b.cut_s) > 0;
  });
  return totals;
}

std::vector<ToolCutTotal> sum_tool_cut_times(std::span<const JournalEntry> entries) {
  ToolCutTally tally;
  for (const auto& entry : entries) tally.add(entry);
  return tally.totals();
}

std::vector<ReportTaskRow> task_rows(const MachineUsage& usage) {
  std::vector<ReportTaskRow> rows;
  rows.reserve(usage.tasks.size());
  for (std::size_t i = 0; i < usage.tasks.size(); ++i) {
    const auto& task = usage.tasks[i];
    double since_h = usage.total_hours(task.basis) - task.done_at_h;
    // The negated test also turns NaN into 0, and a done_at_h above the present total counts as
    // just done.
    if (!(since_h >= 0)) since_h = 0;
    // A due task is flagged soon as well: with an interval of 100 h, 95 h sets soon alone and 100
    // h sets both.
    rows.push_back({i, task.name, task.every_h, task.basis, since_h, since_h >= task.every_h,
                    since_h >= 0.9 * task.every_h, task.done_on});
  }
  return rows;
}

// Rows follow the totals, so a limit whose tool has no cutting time in the journal gets neither a
// row nor a reminder.
std::vector<ReportToolRow> tool_rows(const std::vector<ToolCutTotal>& totals, const MachineUsage& usage) {
  std::vector<ReportToolRow> rows;
  rows.reserve(totals.size());
  for (const auto& total : totals) {
    const auto limit = std::find_if(usage.tool_limits.begin(), usage.tool_limits.end(), [&](const ToolLimit& l) {
      return l.number == total.number && l.name == total.name;
    });
    ReportToolRow row{total.number, total.name, total.cut_s, 0, std::nullopt, false, {}};
    const double baseline_s = limit != usage.tool_limits.end() ? limit->baseline_s : 0;
    // A total below the baseline gives 0 instead of a negative wear, and so does NaN, since fmax
    // returns its other operand. Without a limit, the whole total counts as used.
    row.used_h = std::fmax(total.cut_s - baseline_s, 0) / 3600;
    if (limit != usage.tool_limits.end()) {
      row.limit_h = limit->limit_h;
      row.due = row.used_h >= limit->limit_h;
      row.done_on = limit->done_on;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string maintenance_alert_text(const ReportTaskRow& row) {
  return i18n::format("Entretien à faire : {} ({} h depuis le dernier, intervalle de {} h).",
                      "Maintenance due: {} ({} h since the last one, interval of {} h).", row.name,
                      hours_text(row.since_h), hours_text(row.every_h));
}

std::vector<std::string> tool_wear_alerts(const std::vector<ReportToolRow>& rows) {
  std::vector<std::string> alerts;
  for (const auto& row : rows) {
    // tool_rows sets due only along with a limit, but rows may come from elsewhere, and limit_h is
    // dereferenced below.
    if (!row.due || !row.limit_h) continue;
    alerts.push_back(i18n::format("Outil T{} {} : {} h de coupe, au-delà du seuil de {} h. Vérifiez-le.",
                                  "Tool T{} {}: {} h of cutting, past the threshold of {} h. Check it.", row.number,
                                  row.name, hours_text(row.used_h), hours_text(*row.limit_h)));
  }
  return alerts;
}

UsageReport build_report(const MachineUsage& usage, const std::vector<ToolCutTotal>& totals) {
  UsageReport report;
  report.since = usage.since;
  report.tasks = task_rows(usage);
  report.tools = tool_rows(totals, usage);
  for (const auto& row : report.tasks) {
    if (row.due) report.reminders.push_back(maintenance_alert_text(row));
  }
  for (auto& alert : tool_wear_alerts(report.tools)) report.reminders.push_back(std::move(alert));
  report.machine_h = usage.machine_s / 3600;
  report.spindle_h = usage.spindle_s / 3600;
  return report;
}

}  // namespace vemro::usage
