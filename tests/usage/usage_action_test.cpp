/*
 * Turns JSON texts into typed usage actions, then applies such actions to a machine's counter and
 * checks the result. The reading half goes through read(), which parses the text and hands the
 * value to read_action(); the applying half goes through applied(), which works on its own copy of
 * a counter. Refusals call read_action() or apply() directly, and a refused apply() must leave the
 * counter as it was.
 */
#include "usage/usage_action.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "support/float_values.hpp"
#include "support/language_scope.hpp"

namespace vemro::usage {
namespace {

using vemro::testing::LanguageScope;

using vemro::testing::kInf;
constexpr std::string_view kToday = "2024-06-07";

// After a refusal it returns a default action, so the std::get of a caller expecting another
// alternative throws and the test fails there too.
UsageAction read(std::string_view text) {
  auto value = json::parse_value(text);
  EXPECT_TRUE(value) << text;
  auto action = read_action(*value);
  EXPECT_TRUE(action) << text << ": " << (action ? "" : action.error());
  return action.value_or(UsageAction{});
}

// An object gives its tag under "action" at any position, and a key that is not known, such as
// "journal", is ignored. An array gives the tag first and then the fields in a fixed order.
TEST(ReadAction, ObjectsTaggedAnywhereAndArrays) {
  auto add = std::get<AddTime>(read(R"({"machine_s": 1, "spindle_s": 2.5, "action": "add_time", "journal": "x"})"));
  EXPECT_EQ(add.machine_s, 1);
  EXPECT_EQ(add.spindle_s, 2.5);
  auto start = std::get<SetStart>(read(R"(["set_start", 100, 3])"));
  EXPECT_EQ(start.machine_h, 100);
  EXPECT_EQ(start.spindle_h, 3);
  EXPECT_EQ(std::get<TaskDone>(read(R"({"action": "task_done", "index": 2})")).index, 2u);
  // A task that names no interval gets 50 h. The basis reads as a number, 0 for machine and 1 for
  // spindle, or as an object with the name as its key; the array form is name, interval, basis.
  auto tasks = std::get<SetTasks>(read(R"({"action": "set_tasks", "tasks": [{"name": "A", "basis": 1},
      ["B", 20, 0], {"name": "C", "basis": {"spindle": null}}]})"));
  EXPECT_EQ(tasks.tasks,
            (std::vector<MaintenanceTask>{
                {"A", 50, Basis::Spindle, 0, ""}, {"B", 20, Basis::Machine, 0, ""}, {"C", 50, Basis::Spindle, 0, ""}}));
  auto limit =
      std::get<SetToolLimit>(read(R"({"action": "set_tool_limit", "number": 4294967295, "name": "", "limit_h": 3})"));
  // The largest 32-bit number is still read; one more is among the refused texts below.
  EXPECT_EQ(limit.number, 4294967295u);
  auto replaced = std::get<ToolReplaced>(read(R"(["tool_replaced", 3, "Fraise", 1e3])"));
  EXPECT_EQ(replaced.cut_s, 1000);
}

TEST(ReadAction, RefusesWhatDoesNotRead) {
  constexpr std::string_view kBad[] = {
      "5",
      "null",
      R"({"machine_s": 1, "spindle_s": 2})",
      R"({"action": 3, "machine_s": 1, "spindle_s": 2})",
      R"({"action": "Add_time", "machine_s": 1, "spindle_s": 2})",
      R"({"action": "add_time", "machine_s": 1})",
      R"({"action": "add_time", "machine_s": "1", "spindle_s": 2})",
      R"(["add_time", 1])",
      R"(["add_time", 1, 2, 3])",
      R"({"action": "task_done", "index": -1})",
      R"({"action": "task_done", "index": 1.5})",
      R"({"action": "set_tool_limit", "number": 4294967296, "name": "a", "limit_h": 1})",
      R"({"action": "set_tool_limit", "number": 1, "name": 5, "limit_h": 1})",
      R"({"action": "set_tasks", "tasks": null})",
      R"({"action": "set_tasks", "tasks": [{"basis": 2}]})",
      R"({"action": "set_tasks", "tasks": [{"basis": "Spindle"}]})",
      R"({"action": "tool_replaced", "number": 1, "name": "a", "cut_s": null})",
  };
  for (auto text : kBad) {
    auto value = json::parse_value(text);
    // The text must be good JSON, so that the refusal comes from read_action() and not from the
    // parser.
    ASSERT_TRUE(value) << text;
    EXPECT_FALSE(read_action(*value)) << text;
  }
}

// 40 machine hours, 10 spindle hours; a machine task done at 30 h and a
// spindle task done at 5 h; one tool limit.
MachineUsage counter() {
  MachineUsage u;
  // The totals are in seconds while the tasks' done_at_h and intervals are in hours, hence the
  // factors of 3600.
  u.machine_s = 40 * 3600;
  u.spindle_s = 10 * 3600;
  u.since = "2024-01-01";
  u.tasks = {{"Lubrication", 50, Basis::Machine, 30, "2024-02-01"}, {"Bearings", 500, Basis::Spindle, 5, ""}};
  u.tool_limits = {{3, "Fraise 6", 30, 0, ""}};
  return u;
}

// The counter comes by value, so a caller can pass a shared one and compare the result with it
// afterwards. EXPECT is used because gtest's ASSERT macros need a function returning void.
MachineUsage applied(MachineUsage u, const UsageAction& action) {
  auto r = apply(u, action, kToday);
  EXPECT_TRUE(r) << r.error();
  return u;
}

TEST(ApplyAction, AddTimeIsBounded) {
  struct Case {
    double total;
    double add;
    double expected;
  };
  // One action adds at most 1,000,000 s, and a negative, infinite or NaN time adds nothing. The
  // total itself stops at 1e11: 1e11 - 1000 + 5000 gives 1e11. The last sum is exact in binary, so
  // EXPECT_EQ holds.
  const Case kCases[] = {
      {0, 2000000, 1000000}, {5, -5, 5}, {5, kInf, 5}, {5, NAN, 5}, {1e11 - 1000, 5000, 1e11}, {1.5, 2.25, 3.75},
  };
  for (const auto& c : kCases) {
    MachineUsage u;
    u.machine_s = c.total;
    u.spindle_s = c.total;
    u = applied(u, AddTime{c.add, c.add});
    EXPECT_EQ(u.machine_s, c.expected) << c.total << " + " << c.add;
    EXPECT_EQ(u.spindle_s, c.expected) << c.total << " + " << c.add;
  }
}

// Each task's mark moves by the change of the hours it is based on: 30 + (100 - 40) = 90 for the
// machine task, 5 + (12 - 10) = 7 for the spindle task. Without that shift, a new start value
// would make services look overdue or just done.
TEST(ApplyAction, SetStartKeepsTheHoursSinceEachTask) {
  auto u = applied(counter(), SetStart{100, 12});
  EXPECT_EQ(u.machine_s, 360000);
  EXPECT_EQ(u.spindle_s, 12 * 3600);
  EXPECT_EQ(u.tasks[0].done_at_h, 90);  // still 10 h since the service
  EXPECT_EQ(u.tasks[1].done_at_h, 7);   // shifted by the spindle change only

  // The start hours are held between 0 and 1e7, so 20,000,000 becomes 1e7 and -4 becomes 0.
  u = applied(counter(), SetStart{20000000, -4});
  EXPECT_EQ(u.machine_s, 1e7 * 3600);
  EXPECT_EQ(u.spindle_s, 0);
  EXPECT_EQ(u.tasks[1].done_at_h, 0);  // 5 - 10 cut at 0
}

TEST(ApplyAction, TaskDoneTakesTheCurrentHoursOrIsRefused) {
  // The index counts from 0, and a spindle task takes the 10 spindle hours, not the 40 machine
  // hours.
  auto u = applied(counter(), TaskDone{1});
  EXPECT_EQ(u.tasks[1].done_at_h, 10);
  EXPECT_EQ(u.tasks[1].done_on, kToday);
  EXPECT_EQ(u.tasks[0], counter().tasks[0]);

  struct Case {
    std::string_view language;
    std::string_view text;
  };
  for (const Case c : {Case{"fr", "rappel d'entretien introuvable"}, Case{"en", "maintenance reminder not found"}}) {
    LanguageScope language(c.language);
    auto refused = counter();
    // Index 2 is one past the last of the two tasks. The refusal is written in the language in
    // force at the call.
    EXPECT_EQ(apply(refused, TaskDone{2}, kToday), std::unexpected(std::string(c.text)));
    EXPECT_EQ(refused, counter());
  }
}

TEST(ApplyAction, SetToolLimitAddsChangesAndRemoves) {
  const ToolLimit kept{3, "Fraise 6", 30, 43200, "2024-03-03"};
  MachineUsage u;
  u.tool_limits = {kept};
  // The action's fields, its name as a view: a table of actions that own
  // their names makes GCC 12 warn of names "maybe used uninitialized".
  struct Case {
    std::uint32_t number;
    std::string_view name;
    double limit_h;
    std::vector<ToolLimit> expected;
  };
  // A limit is found by its number and its exact name: another case or a leading blank makes
  // another tool. Changing the hours keeps the baseline and the date, while a new limit starts
  // with a baseline of 0 and no date. Zero or less removes a match and adds nothing without one,
  // NaN adds nothing either, and 2,000,000 h is cut to 1,000,000.
  const Case kCases[] = {
      {3, "Fraise 6", 12, {{3, "Fraise 6", 12, 43200, "2024-03-03"}}},
      {3, "Fraise 6", 0, {}},
      {3, "Fraise 6", -1, {}},
      {4, "Fraise 6", 0, {kept}},
      {3, "fraise 6", 2000000, {kept, {3, "fraise 6", 1000000, 0, ""}}},
      {3, " Fraise 6", NAN, {kept}},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(applied(u, SetToolLimit{c.number, std::string(c.name), c.limit_h}).tool_limits, c.expected)
        << c.name << c.limit_h;
  }
}

TEST(ApplyAction, ToolReplacedNeedsALimit) {
  // The tool's cutting total at the replacement becomes its new baseline, from which wear is
  // counted again; the limit of 30 h stays. A negative total is stored as 0.
  auto u = applied(counter(), ToolReplaced{3, "Fraise 6", 7200});
  EXPECT_EQ(u.tool_limits[0], (ToolLimit{3, "Fraise 6", 30, 7200, std::string(kToday)}));
  EXPECT_EQ(applied(counter(), ToolReplaced{3, "Fraise 6", -5}).tool_limits[0].baseline_s, 0);

  LanguageScope english("en");
  auto refused = counter();
  EXPECT_EQ(apply(refused, ToolReplaced{3, "Fraise 8", 1}, kToday),
            std::unexpected(std::string("no wear threshold found for this tool")));
  LanguageScope french("fr");
  // The earlier refusal had the right number with a wrong name, this one has the right name with a
  // wrong number: both have to match.
  EXPECT_EQ(apply(refused, ToolReplaced{4, "Fraise 6", 1}, kToday),
            std::unexpected(std::string("seuil d'usure introuvable pour cet outil")));
  EXPECT_EQ(refused, counter());
}

TEST(ApplyAction, SetTasksBoundsTheListAndInheritsHistoryByNameAndBasis) {
  // The history sent along, 999 h and "sent", is there to be ignored: history comes from the
  // counter's own tasks, never from the action.
  std::vector<MaintenanceTask> sixty;
  for (int i = 0; i < 60; ++i) sixty.push_back({fmt::format("T{}", i), 10, Basis::Machine, 999, "sent"});
  auto u = applied(counter(), SetTasks{sixty});
  ASSERT_EQ(u.tasks.size(), 50u);
  EXPECT_EQ(u.tasks[49].name, "T49");
  EXPECT_EQ(u.tasks[0].done_at_h, 40);  // a new task starts now; what was sent is not kept
  EXPECT_EQ(u.tasks[0].done_on, "");

  sixty[0].name = "   ";
  // The list is cut to its first 50 entries before blank names are dropped. Dropping T0 first
  // would let T50 move up and leave 50 tasks instead of 49.
  EXPECT_EQ(applied(counter(), SetTasks{sixty}).tasks.size(), 49u);

  // Names are trimmed before the match, so the third entry inherits the same history as the first,
  // and both stay in the list. The spindle entry matches no task of its basis and starts at the
  // current 10 spindle hours, its interval cut to 100,000. An interval of 0 drops the task, and a
  // long name is cut to 80 characters.
  u = applied(counter(), SetTasks{{{"Lubrication", 60, Basis::Machine, 0, ""},
                                   {"Lubrication", 200000, Basis::Spindle, 0, ""},
                                   {" Lubrication ", 5, Basis::Machine, 3, ""},
                                   {std::string(100, 'x'), 0, Basis::Machine, 0, ""},
                                   {std::string(100, 'y'), 1, Basis::Machine, 0, ""}}});
  EXPECT_EQ(u.tasks, (std::vector<MaintenanceTask>{{"Lubrication", 60, Basis::Machine, 30, "2024-02-01"},
                                                   {"Lubrication", 100000, Basis::Spindle, 10, ""},
                                                   {"Lubrication", 5, Basis::Machine, 30, "2024-02-01"},
                                                   {std::string(80, 'y'), 1, Basis::Machine, 40, ""}}));
}

}  // namespace
}  // namespace vemro::usage
