/*
 * Reads a client's JSON change into one of the UsageAction types and applies it to a MachineUsage
 * in memory. The bounds on the numbers are enforced in apply, whose visitor routes each type to a
 * helper that clamps what it stores. Refusals are decided before the first assignment, which is
 * how an error leaves the counter untouched.
 */
#include "usage/usage_action.hpp"

#include <algorithm>

#include "i18n/text.hpp"
#include "json/tagged.hpp"
#include "json/value.hpp"
#include "usage/records.hpp"

namespace vemro::usage {
namespace {

using json::required;

// Built once, on the first call, and shared by later calls. A new kind of action needs a record
// and a tag here as well as an overload in apply's Visit, without which std::visit does not
// compile.
const json::Tagged<UsageAction>& action_part() {
  static const auto add_time = json::Record<AddTime>::variant(
      "UsageAction::AddTime", required("machine_s", &AddTime::machine_s), required("spindle_s", &AddTime::spindle_s));
  static const auto set_start =
      json::Record<SetStart>::variant("UsageAction::SetStart", required("machine_h", &SetStart::machine_h),
                                      required("spindle_h", &SetStart::spindle_h));
  static const auto task_done =
      json::Record<TaskDone>::variant("UsageAction::TaskDone", required("index", &TaskDone::index, detail::U64{}));
  static const auto set_tasks = json::Record<SetTasks>::variant(
      "UsageAction::SetTasks", required("tasks", &SetTasks::tasks, detail::client_task_record()));
  static const auto set_tool_limit = json::Record<SetToolLimit>::variant(
      "UsageAction::SetToolLimit", required("number", &SetToolLimit::number), required("name", &SetToolLimit::name),
      required("limit_h", &SetToolLimit::limit_h));
  static const auto tool_replaced = json::Record<ToolReplaced>::variant(
      "UsageAction::ToolReplaced", required("number", &ToolReplaced::number), required("name", &ToolReplaced::name),
      required("cut_s", &ToolReplaced::cut_s));
  static const json::Tagged<UsageAction> part(
      "UsageAction", "action", json::variant("add_time", add_time), json::variant("set_start", set_start),
      json::variant("task_done", task_done), json::variant("set_tasks", set_tasks),
      json::variant("set_tool_limit", set_tool_limit), json::variant("tool_replaced", tool_replaced));
  return part;
}

// The first limit of this tool (number and name together), or the end.
auto find_limit(std::vector<ToolLimit>& limits, std::uint32_t number, const std::string& name) {
  return std::find_if(limits.begin(), limits.end(),
                      [&](const ToolLimit& l) { return l.number == number && l.name == name; });
}

// The amount is clamped before it is added, then the sum is clamped again: -5 s adds nothing, and
// 2,000,000 s adds 1,000,000.
void add_time(MachineUsage& usage, const AddTime& add) {
  usage.machine_s = clamp_finite(usage.machine_s + clamp_finite(add.machine_s, 0, kMaxAddS), 0, kMaxTotalS);
  usage.spindle_s = clamp_finite(usage.spindle_s + clamp_finite(add.spindle_s, 0, kMaxAddS), 0, kMaxTotalS);
}

// The hours since each task was done stay as they were, unless a bound
// cuts them.
void set_start(MachineUsage& usage, const SetStart& start) {
  const double machine_h = clamp_finite(start.machine_h, 0, kMaxStartH);
  const double spindle_h = clamp_finite(start.spindle_h, 0, kMaxStartH);
  // Both shifts come from the old totals, so they must be taken before machine_s and spindle_s are
  // overwritten below. With a total of 100 h, a task done at 80 h and a new start of 500 h, the
  // shift is 400 and the task moves to 480, still 20 h ago.
  const double machine_shift = machine_h - usage.total_hours(Basis::Machine);
  const double spindle_shift = spindle_h - usage.total_hours(Basis::Spindle);
  for (auto& task : usage.tasks) {
    const double shift = task.basis == Basis::Machine ? machine_shift : spindle_shift;
    task.done_at_h = clamp_finite(task.done_at_h + shift, 0, kMaxDoneAtH);
  }
  usage.machine_s = machine_h * 3600;
  usage.spindle_s = spindle_h * 3600;
}

// The index is a position in the present list. SetTasks rebuilds that list, so an index taken
// before it may name another task afterwards.
std::expected<void, std::string> task_done(MachineUsage& usage, const TaskDone& done, std::string_view today) {
  if (done.index >= usage.tasks.size()) {
    return std::unexpected(i18n::text_string("rappel d'entretien introuvable", "maintenance reminder not found"));
  }
  auto& task = usage.tasks[done.index];
  // Taking the current total of the task's own basis brings its hours since done back to zero.
  task.done_at_h = usage.total_hours(task.basis);
  task.done_on = std::string(today);
  return {};
}

// A limit that clamps to 0 erases the entry together with its baseline and date, so a limit set
// again later starts from a baseline of 0. Changing one positive limit to another keeps both.
// Removing a limit that is not there is no error.
void set_tool_limit(MachineUsage& usage, const SetToolLimit& set) {
  const double limit_h = clamp_finite(set.limit_h, 0, kMaxLimitH);
  auto found = find_limit(usage.tool_limits, set.number, set.name);
  if (found != usage.tool_limits.end()) {
    if (limit_h > 0) {
      found->limit_h = limit_h;
    } else {
      usage.tool_limits.erase(found);
    }
  } else if (limit_h > 0) {
    usage.tool_limits.push_back({set.number, set.name, limit_h, 0, {}});
  }
}

std::expected<void, std::string> tool_replaced(MachineUsage& usage, const ToolReplaced& replaced,
                                               std::string_view today) {
  auto found = find_limit(usage.tool_limits, replaced.number, replaced.name);
  if (found == usage.tool_limits.end()) {
    return std::unexpected(
        i18n::text_string("seuil d'usure introuvable pour cet outil", "no wear threshold found for this tool"));
  }
  // tool_rows subtracts this baseline from the journal's total: after a replacement at 7200 s, a
  // total of 10800 s reads as 1 h used.
  found->baseline_s = clamp_finite(replaced.cut_s, 0, kMaxTotalS);
  found->done_on = std::string(today);
  return {};
}

}  // namespace

std::expected<UsageAction, std::string> read_action(const nlohmann::json& value) {
  auto action = json::read_value(value, action_part());
  if (!action) return std::unexpected(action.error().text());
  return std::move(*action);
}

std::expected<void, std::string> apply(MachineUsage& usage, const UsageAction& action, std::string_view today) {
  // TaskDone and ToolReplaced look up an existing entry, so they are the two that can refuse and
  // the two that need the date.
  struct Visit {
    MachineUsage& usage;
    std::string_view today;
    std::expected<void, std::string> operator()(const AddTime& a) const {
      add_time(usage, a);
      return {};
    }
    std::expected<void, std::string> operator()(const SetStart& a) const {
      set_start(usage, a);
      return {};
    }
    std::expected<void, std::string> operator()(const TaskDone& a) const { return task_done(usage, a, today); }
    std::expected<void, std::string> operator()(const SetTasks& a) const {
      // replace_tasks builds a separate vector, so the old histories can still be read from
      // usage.tasks until the assignment.
      usage.tasks =
          replace_tasks(usage.tasks, a.tasks, usage.total_hours(Basis::Machine), usage.total_hours(Basis::Spindle));
      return {};
    }
    std::expected<void, std::string> operator()(const SetToolLimit& a) const {
      set_tool_limit(usage, a);
      return {};
    }
    std::expected<void, std::string> operator()(const ToolReplaced& a) const { return tool_replaced(usage, a, today); }
  };
  return std::visit(Visit{usage, today}, action);
}

std::vector<MaintenanceTask> replace_tasks(const std::vector<MaintenanceTask>& old_tasks,
                                           const std::vector<MaintenanceTask>& given, double machine_h,
                                           double spindle_h) {
  std::vector<MaintenanceTask> tasks;
  // The cut comes before sanitizing, so a rejected task still uses up a place: with 60 given and 5
  // of the first 50 rejected, 45 remain.
  const std::size_t count = std::min(given.size(), kMaxTasks);
  for (std::size_t i = 0; i < count; ++i) {
    auto task = MaintenanceTask::sanitize(given[i]);
    if (!task) continue;
    // The sanitized name is the one compared. Both branches overwrite done_at_h and done_on, so a
    // client cannot alter the history through this list. A new interval keeps the history, while a
    // new name or basis starts afresh.
    auto old = std::find_if(old_tasks.begin(), old_tasks.end(),
                            [&](const MaintenanceTask& o) { return o.name == task->name && o.basis == task->basis; });
    if (old != old_tasks.end()) {
      task->done_at_h = old->done_at_h;
      task->done_on = old->done_on;
    } else {
      task->done_at_h = task->basis == Basis::Machine ? machine_h : spindle_h;
      task->done_on.clear();
    }
    tasks.push_back(std::move(*task));
  }
  return tasks;
}

}  // namespace vemro::usage
