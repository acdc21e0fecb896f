/*
 * Checks the JSON text of a machine's usage counter, and what loading it from disk gives for a
 * file that is absent, unreadable, unreadable and stuck in place, or not a file at all. The text
 * tests pass values between counter_text and parse_counter without touching the disk. The load
 * tests prepare a temporary folder, call load_counter_file, then judge both the returned value and
 * what is left in the folder. The day is passed in as text, so the expected counters do not depend
 * on when the tests run.
 */
#include "usage/counter_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "support/language_scope.hpp"
#include "support/other_user.hpp"
#include "support/temp_folder.hpp"

namespace vemro::usage {
namespace {

using vemro::testing::LanguageScope;
using testing::read_text;
using testing::TempFolder;
using testing::write_text;

// The values are picked for the writer's edge cases: a whole and a fractional double, a name with
// quotes to escape, both bases, and a task with a zero and an empty date.
MachineUsage sample() {
  MachineUsage u;
  u.machine_s = 7200;
  u.spindle_s = 1234.5;
  u.since = "2024-03-01";
  u.tasks = {{"Graissage \"A\"", 50, Basis::Machine, 1.25, "2024-03-02"}, {"Roulements", 500, Basis::Spindle, 0, ""}};
  u.tool_limits = {{3, "Fraise 6", 30, 43200, "2024-04-01"}};
  return u;
}

// The text is compared byte for byte, so a renamed or reordered key fails here. Doubles keep a
// decimal when whole (7200 gives 7200.0), the integer tool number has none, and no newline follows
// the last brace.
TEST(CounterText, IsPrettyJsonInFieldOrder) {
  EXPECT_EQ(counter_text(sample()),
            "{\n"
            "  \"machine_s\": 7200.0,\n"
            "  \"spindle_s\": 1234.5,\n"
            "  \"since\": \"2024-03-01\",\n"
            "  \"tasks\": [\n"
            "    {\n"
            "      \"name\": \"Graissage \\\"A\\\"\",\n"
            "      \"every_h\": 50.0,\n"
            "      \"basis\": \"machine\",\n"
            "      \"done_at_h\": 1.25,\n"
            "      \"done_on\": \"2024-03-02\"\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"Roulements\",\n"
            "      \"every_h\": 500.0,\n"
            "      \"basis\": \"spindle\",\n"
            "      \"done_at_h\": 0.0,\n"
            "      \"done_on\": \"\"\n"
            "    }\n"
            "  ],\n"
            "  \"tool_limits\": [\n"
            "    {\n"
            "      \"number\": 3,\n"
            "      \"name\": \"Fraise 6\",\n"
            "      \"limit_h\": 30.0,\n"
            "      \"baseline_s\": 43200.0,\n"
            "      \"done_on\": \"2024-04-01\"\n"
            "    }\n"
            "  ]\n"
            "}");
  // Reading the text back must give an equal value, which catches a field that is written but not
  // read.
  EXPECT_EQ(parse_counter(counter_text(sample())), sample());
}

// Blanks around the document are accepted, and an empty object equals a default MachineUsage,
// whose task list is empty, unlike the fresh counter made when there is no file.
TEST(ParseCounter, MissingKeysTakeTheirDefaults) {
  auto empty = parse_counter(" {} \n");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, MachineUsage{});
  EXPECT_EQ(counter_text(*empty),
            "{\n  \"machine_s\": 0.0,\n  \"spindle_s\": 0.0,\n  \"since\": \"\",\n  \"tasks\": [],\n"
            "  \"tool_limits\": []\n}");

  // The unknown key "other" is skipped with its nested value. A task that has just a name gets 50
  // hours on the machine basis, and an empty tool limit equals a default ToolLimit.
  auto partial = parse_counter(R"({"tasks": [{"name": "Huile", "other": [1, {"x": 2}]}], "tool_limits": [{}]})");
  ASSERT_TRUE(partial);
  ASSERT_EQ(partial->tasks.size(), 1u);
  EXPECT_EQ(partial->tasks[0], (MaintenanceTask{"Huile", 50, Basis::Machine, 0, ""}));
  EXPECT_EQ(partial->tool_limits, (std::vector<ToolLimit>{ToolLimit{}}));
}

// An array gives the values by position, in the order in which counter_text writes the keys. Both
// forms may be mixed within one list, as the two tasks show, and a basis may be an object whose
// one key is its name and whose value is null.
TEST(ParseCounter, AcceptsArraysOfFieldsAndTheBasisAsAnObject) {
  auto read = parse_counter(R"([7200, 3600, "2024-01-01",
      [["Oil", 10, "spindle", 1, "2024-01-02"], {"name": "Belts", "basis": {"machine": null}}],
      [[3, "Fraise", 2, 60, ""]]])");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->machine_s, 7200);
  EXPECT_EQ(read->since, "2024-01-01");
  EXPECT_EQ(read->tasks, (std::vector<MaintenanceTask>{{"Oil", 10, Basis::Spindle, 1, "2024-01-02"},
                                                       {"Belts", 50, Basis::Machine, 0, ""}}));
  EXPECT_EQ(read->tool_limits, (std::vector<ToolLimit>{{3, "Fraise", 2, 60, ""}}));
  // An array may stop early: here machine_s alone is given.
  EXPECT_TRUE(parse_counter("[1]"));
}

// Refusal covers near misses too: 1e400 is beyond a double, 4294967296 is 2^32, one more than 32
// unsigned bits hold, 2.0 is no integer though whole, and a sixth value in a task's array has no
// field to go to. A repeated key is refused rather than the last one winning.
TEST(ParseCounter, RefusesWhatBreaksARule) {
  constexpr std::string_view kBad[] = {
      "",
      "   ",
      R"({"machine_s": "12"})",
      R"({"machine_s": null})",
      R"({"machine_s": 1e400})",
      R"({"machine_s": true})",
      R"({"machine_s": 1, "machine_s": 2})",
      R"({"machine_s": 1} x)",
      R"({"machine_s": 1}{})",
      R"({"tasks": [{"basis": "Machine"}]})",
      R"({"tasks": [{"basis": {"machine": 1}}]})",
      R"({"tasks": [{"basis": {"machine": null, "spindle": null}}]})",
      R"({"tasks": [{"basis": 0}]})",
      R"({"tasks": [{"name": 5}]})",
      R"({"tasks": [["a", 1, "machine", 0, "", 9]]})",
      R"({"tool_limits": [{"number": 4294967296}]})",
      R"({"tool_limits": [{"number": -1}]})",
      R"({"tool_limits": [{"number": 2.0}]})",
      R"({"tasks": null})",
      R"([0, 0, "", [], [], 1])",
      R"("counter")",
  };
  for (auto text : kBad) EXPECT_FALSE(parse_counter(text)) << text;
}

// The names of the three starting tasks are chosen when the counter is loaded, so the same path
// gives "Lubrication" under English and "Graissage" under French.
TEST(LoadCounterFile, NoFileGivesAFreshCounterInTheLanguageOfTheMoment) {
  TempFolder folder;
  const auto path = folder / "Compteurs" / "cnc.json";
  {
    LanguageScope english("en");
    auto loaded = load_counter_file(path, "2024-05-06");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->usage.since, "2024-05-06");
    ASSERT_EQ(loaded->usage.tasks.size(), 3u);
    EXPECT_EQ(loaded->usage.tasks[0], (MaintenanceTask{"Lubrication", 50, Basis::Machine, 0, ""}));
    EXPECT_EQ(loaded->usage.tasks[1], (MaintenanceTask{"Belts", 200, Basis::Machine, 0, ""}));
    EXPECT_EQ(loaded->usage.tasks[2], (MaintenanceTask{"Bearings", 500, Basis::Spindle, 0, ""}));
    EXPECT_FALSE(loaded->notice);
  }
  LanguageScope french("fr");
  auto loaded = load_counter_file(path, "2024-05-06");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->usage.tasks[0].name, "Graissage");
  EXPECT_EQ(loaded->usage.tasks[1].name, "Courroies");
  EXPECT_EQ(loaded->usage.tasks[2].name, "Roulements");
  // Loading must leave no trace: neither the file nor its missing parent folder is made.
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(folder / "Compteurs"));
}

// The damaged text is moved to another name instead of being dropped, and the caller gets a fresh
// counter with a notice that names the copy.
TEST(LoadCounterFile, SetsAnUnreadableFileAsideAndSaysSo) {
  LanguageScope english("en");
  constexpr std::string_view kUnreadable[] = {
      R"({"machine_s": "12"})",
      R"({"tasks": [{"name": "a", "basis": "Machine"}]})",
      R"({"since": "2024-01-01", "since": "2024-01-02"})",
      "{\"machine_s\": 5}\n}",
  };
  // A new folder for each text keeps the expected name at cnc-2.illisible; in a shared folder the
  // number would have to change at each turn.
  for (auto text : kUnreadable) {
    TempFolder folder;
    const auto path = folder / "cnc.json";
    write_text(path, text);
    // A copy set aside earlier stays: the new one takes a name of its own.
    write_text(folder / "cnc.illisible", "an older one");
    auto loaded = load_counter_file(path, "2024-05-06");
    ASSERT_TRUE(loaded) << text;
    EXPECT_EQ(loaded->usage, MachineUsage::fresh("2024-05-06")) << text;
    EXPECT_FALSE(std::filesystem::exists(path)) << text;
    EXPECT_EQ(read_text(folder / "cnc.illisible"), "an older one");
    EXPECT_EQ(read_text(folder / "cnc-2.illisible"), text);
    EXPECT_EQ(loaded->notice, "unreadable counter file set aside as " + (folder / "cnc-2.illisible").string() +
                                  "; the counters start afresh");
    // Saving may go on, since the old text no longer stands at the counter's path.
    EXPECT_FALSE(loaded->must_not_write);
  }
}

// If the rename fails, the load still succeeds, but must_not_write is set so that a later save
// does not destroy the text that could not be moved.
TEST(LoadCounterFile, KeepsAnUnreadableFileThatCannotBeSetAside) {
  TempFolder folder;
  const auto path = folder / "cnc.json";
  write_text(path, "{");
  // A folder where nothing can be renamed.
  std::filesystem::permissions(folder.path(), std::filesystem::perms(0555));
  // The file stays readable to others, so that the rename is what fails and not the read.
  // Permission bits do not hold root back, hence the check through holds_as_other_user.
  std::filesystem::permissions(path, std::filesystem::perms(0644));
  EXPECT_TRUE(vemro::testing::holds_as_other_user([&] {
    auto loaded = load_counter_file(path, "2024-05-06");
    return loaded && loaded->must_not_write && loaded->notice;
  }));
  // Write permission returns before the folder goes out of scope, as removing the file needs it.
  std::filesystem::permissions(folder.path(), std::filesystem::perms(0700));
  EXPECT_EQ(read_text(path), "{");
}

// A folder at the counter's path is neither an absent file nor damaged text: the load returns an
// error, and the folder is not renamed.
TEST(LoadCounterFile, OtherReadFailuresAreErrors) {
  TempFolder folder;
  std::filesystem::create_directories(folder / "cnc.json");
  EXPECT_FALSE(load_counter_file(folder / "cnc.json", "2024-05-06"));
  EXPECT_TRUE(std::filesystem::is_directory(folder / "cnc.json"));
}

}  // namespace
}  // namespace vemro::usage
