#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "usage/machine_usage.hpp"

// The changes that reach a counter: a client's usage_apply command and the
// time that a machine's session has counted. Each is applied to the counter
// as loaded under the counter lock and written back at once
// (usage::apply_and_save).
namespace vemro::usage {

// Seconds to add to the totals.
struct AddTime {
  double machine_s = 0;
  double spindle_s = 0;
};

// The totals to set, in hours; every task keeps its hours since last done.
struct SetStart {
  double machine_h = 0;
  double spindle_h = 0;
};

// The task at this position was done today.
struct TaskDone {
  std::uint64_t index = 0;
};

// The new list of tasks.
struct SetTasks {
  std::vector<MaintenanceTask> tasks;
};

// A tool's wear limit in hours; 0 removes it.
struct SetToolLimit {
  std::uint32_t number = 0;
  std::string name;
  double limit_h = 0;
};

// The tool was replaced when its cutting total was cut_s.
struct ToolReplaced {
  std::uint32_t number = 0;
  std::string name;
  double cut_s = 0;
};

using UsageAction = std::variant<AddTime, SetStart, TaskDone, SetTasks, SetToolLimit, ToolReplaced>;

// A change as a client sends it: an object tagged by "action" ("add_time",
// "set_start", "task_done", "set_tasks", "set_tool_limit",
// "tool_replaced") with every field of its variant, or an array of the
// name and the fields in order. The error (in the reader's own words) is
// never shown to users.
std::expected<UsageAction, std::string> read_action(const nlohmann::json& value);

// Applies the change to the counter; `today` dates a task done or a tool
// replaced. A refusal, in the language of the moment, leaves the counter
// as it was.
std::expected<void, std::string> apply(MachineUsage& usage, const UsageAction& action, std::string_view today);

// The tasks a client sent, bounded (at most the first 50, each sanitized),
// each taking the history of the first old task of the same name and basis,
// or else starting at the current total of its basis.
std::vector<MaintenanceTask> replace_tasks(const std::vector<MaintenanceTask>& old_tasks,
                                           const std::vector<MaintenanceTask>& given, double machine_h,
                                           double spindle_h);

inline constexpr std::size_t kMaxTasks = 50;
inline constexpr double kMaxAddS = 1000000;
inline constexpr double kMaxTotalS = 100000000000;
inline constexpr double kMaxStartH = 10000000;
inline constexpr double kMaxLimitH = 1000000;

}  // namespace vemro::usage
