#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "usage/journal_entry.hpp"
#include "usage/machine_usage.hpp"

// The usage report of one machine, made on demand from its counter and the
// journal's lines of its jobs: hours counted, maintenance tasks with how
// far each is from its interval, tool wear against the limits, and the
// reminder sentences of everything due. Nothing of it is stored.
namespace vemro::usage {

struct ReportTaskRow {
  std::size_t index = 0;  // the position that task_done names
  std::string name;
  double every_h = 0;
  Basis basis = Basis::Machine;
  double since_h = 0;  // hours of its basis since last done
  bool due = false;    // since_h has reached every_h
  bool soon = false;   // since_h has reached 90 % of every_h
  std::string done_on;

  bool operator==(const ReportTaskRow&) const = default;
};

// The journal's planned cutting time of one tool (number and name
// together), weighted by how much of each job was done.
struct ToolCutTotal {
  std::uint32_t number = 0;
  std::string name;
  double cut_s = 0;

  bool operator==(const ToolCutTotal&) const = default;
};

struct ReportToolRow {
  std::uint32_t number = 0;
  std::string name;
  double cut_s = 0;
  double used_h = 0;              // cutting hours since the last replacement
  std::optional<double> limit_h;  // none without a wear limit
  bool due = false;
  std::string done_on;  // the last replacement, empty without a limit

  bool operator==(const ReportToolRow&) const = default;
};

struct UsageReport {
  std::string since;
  std::vector<ReportTaskRow> tasks;
  std::vector<ReportToolRow> tools;    // largest cutting time first
  std::vector<std::string> reminders;  // due tasks, then due tools
  double machine_h = 0;
  double spindle_h = 0;
};

// Totals per tool over one machine's journal entries, in file order. A job
// counts by its last end or interrupted line: fully when it ended, by the
// share of its lines done when interrupted, not at all without an end.
// Largest total first; equal totals by number, then name.
std::vector<ToolCutTotal> sum_tool_cut_times(std::span<const JournalEntry> entries);

// The same sum fed one entry at a time, so that a journal need not be kept
// whole: only the tool uses of start lines and the outcome of each job stay.
class ToolCutTally {
 public:
  ToolCutTally();
  ~ToolCutTally();
  ToolCutTally(ToolCutTally&&) noexcept;
  ToolCutTally& operator=(ToolCutTally&&) noexcept;

  void add(const JournalEntry& entry);
  std::vector<ToolCutTotal> totals() const;

 private:
  struct Tools;  // each distinct tool once, by number and name
  struct Use {
    std::size_t tool;
    double cut_time_s;
  };
  struct Start {
    std::uint64_t job;
    std::uint64_t lines;
    std::size_t first_use;
    std::size_t end_use;
  };
  struct Outcome {
    std::uint64_t job;
    JournalEvent event;
    std::optional<std::uint64_t> lines_done;
  };

  std::unique_ptr<Tools> tools_;
  std::vector<Use> uses_;
  std::vector<Start> starts_;
  std::vector<Outcome> outcomes_;  // end and interrupted lines, in file order
};

std::vector<ReportTaskRow> task_rows(const MachineUsage& usage);
std::vector<ReportToolRow> tool_rows(const std::vector<ToolCutTotal>& totals, const MachineUsage& usage);

// The reminder of a due task, and those of the due tools, in the language
// of the moment.
std::string maintenance_alert_text(const ReportTaskRow& row);
std::vector<std::string> tool_wear_alerts(const std::vector<ReportToolRow>& rows);

UsageReport build_report(const MachineUsage& usage, const std::vector<ToolCutTotal>& totals);

}  // namespace vemro::usage
