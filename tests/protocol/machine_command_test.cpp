/*
 * Checks how a client's command, a name with JSON arguments, is read into one alternative of
 * MachineCommand or refused with a text for the user. Most tests are tables of Case rows run by
 * expect_reads: a row expects either an exact refusal or a typed command that passes its check.
 * One table covers the reading rules and defaults, another the ranges of numbers. Further tests
 * cover numbers that JSON text cannot hold, the order of the alternatives, the confirmation
 * numbers and the French texts. Refusals depend on the current language, so a test that compares
 * them sets a LanguageScope first.
 */
#include "protocol/machine_command.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "machine/commands_accessories.hpp"
#include "machine/commands_screen.hpp"
#include "machine/confirm.hpp"
#include "machine/job_control.hpp"
#include "protocol/json_tree.hpp"
#include "support/language_scope.hpp"

namespace vemro::vue {
namespace {

using json::Value;
using vemro::testing::LanguageScope;

// The way in for nearly all cases: arguments are written as JSON text and parsed first, so they
// have the types that a client's message would have, such as 5 against 5.0. The result is the
// command or its refusal text.
std::expected<MachineCommand, std::string> read(std::string_view name, std::string_view arguments) {
  // If the text is not valid JSON, tree marks the test as failed and hands on a null value, so a
  // typing error in a row shows up as such, besides whatever from_json makes of the null.
  return MachineCommand::from_json(name, tree(arguments));
}

using Check = std::function<bool(const MachineCommand&)>;

// The command holds alternative T and `check` holds of it.
template <class T>
Check holds(std::function<bool(const T&)> check = [](const T&) { return true; }) {
  // The test of the alternative comes first and the && stops there, so as<T>() is dereferenced
  // only when the command does hold a T. The check is captured by copy because the returned
  // function outlives this call.
  return [check](const MachineCommand& c) { return c.is<T>() && check(*c.as<T>()); };
}

// One row of a table. The refusal decides which way the row goes: with a text, the command must be
// refused with exactly that text and check is left empty; without one, the command must read and
// check must hold.
struct Case {
  // A view, not a copy: what it points at has to outlive the table. Literals and the long names
  // defined below do.
  std::string_view name;
  // An owned string, since several rows put their JSON together at run time from helpers such as
  // zones and polygon_of.
  std::string arguments;
  std::string refusal;  // empty: the command reads and `check` holds
  // Must be set in each row without a refusal, since calling an empty std::function throws. A row
  // that only cares about the alternative uses holds<T>() with its default check.
  Check check;
};

// Each case reads as it says.
void expect_reads(std::span<const Case> cases) {
  // The rows are independent, but a failed ASSERT returns from this function, so the rows after it
  // are not tried in that run. A failed EXPECT lets the loop go on.
  for (const Case& c : cases) {
    const auto command = read(c.name, c.arguments);
    if (c.refusal.empty()) {
      // Has to be an ASSERT: the next line dereferences the command, which is allowed only when
      // there is one. The refusal is printed, which usually tells which key was at fault.
      ASSERT_TRUE(command) << c.name << " " << c.arguments << ": " << command.error();
      EXPECT_TRUE(c.check(*command)) << c.name << " " << c.arguments;
    } else {
      // The mirror of the case above: error() may be read only when there is no command, so a
      // command that reads against expectation ends the run here.
      ASSERT_FALSE(command) << c.name << " " << c.arguments;
      EXPECT_EQ(command.error(), c.refusal) << c.name << " " << c.arguments;
    }
  }
}

// The English text for a key that is absent or has the wrong type; refusal_for("dx") gives
// "machine command: missing or invalid value (dx)". A number of the right type but out of range
// has another text, built by between further down.
std::string refusal_for(std::string_view key) {
  return "machine command: missing or invalid value (" + std::string(key) + ")";
}

// Takes the expected text from the driver's own screen, so the wording is not repeated in the
// rows. The line given must be one that the screen refuses, for only then is there an error to
// read. The text is made in the language current at the call, so the LanguageScope has to stand
// before the table that calls this.
std::string erase_refusal(std::string_view line) { return driver::commands::refuse_protected_lines(line).error(); }

// Names longer than an unknown command's refusal repeats: 65 letters, and
// 65 "é" of two bytes each.
const std::string kLongNameText(65, 'j');
// 65 characters in 130 bytes. The refusal counts characters, so the expected cut is at byte 128,
// after 64 of them; a cut at byte 64 would keep only 32.
constexpr std::string_view kAccentedName =
    "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
    "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
    "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
    "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
    "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9";
// A view over the string above, so that substr in the table yields another view into that lasting
// string. On the std::string itself substr would make a temporary, and a row's name would point at
// it after it is gone. The string must stay defined before this line, as both are set up in that
// order.
const std::string_view kLongName = kLongNameText;

// Covers types, defaults and precedence: what a command accepts, what it fills in when a key is
// absent, and which key a refusal names. Numbers that are well formed but too large or too small
// belong to the next test.
TEST(MachineCommand, ReadsEachActionByItsRules) {
  // Set before the table, because erase_refusal runs while the rows are being built.
  LanguageScope english("en");
  // Absent, null and wrongly typed values are kept apart, and commands differ in how they take
  // them. A home whose axis is a number homes every axis, while one whose axis is an empty text is
  // refused. go_to_position turns a feed of 0 or -10 into 300, while go_to without z_feed copies
  // its feed, 1000 in the row here. The resume line reads at 4294967295, the largest 32-bit value,
  // and is refused one above it rather than wrapping to 0.
  const Case cases[] = {
      // Names match exactly.
      {"Jog", "{}", "unknown machine command: Jog", {}},
      {"jog ", "{}", "unknown machine command: jog ", {}},
      {"", "{}", "unknown machine command: ", {}},
      // An unknown name is repeated up to 64 characters, never cut inside one.
      {kLongName.substr(0, 64), "{}", "unknown machine command: " + std::string(kLongName.substr(0, 64)), {}},
      {kLongName, "{}", "unknown machine command: " + std::string(kLongName.substr(0, 64)) + "\u2026", {}},
      {kAccentedName, "{}", "unknown machine command: " + std::string(kAccentedName.substr(0, 128)) + "\u2026", {}},
      {"jog", R"({"dx": 1, "dy": 0, "dz": -2.5, "feed": 500})", "",
       holds<cmd::Jog>([](auto& c) { return c.dx == 1 && c.dz == -2.5 && c.feed == 500; })},
      {"jog", "[1, 0, 0, 500]", refusal_for("dx"), {}},
      {"jog", R"({"dx": 1, "dy": 0, "feed": 500})", refusal_for("dz"), {}},
      // Home: an axis text folded to small letters; otherwise every axis.
      {"home", R"({"axis": "X"})", "", holds<cmd::HomeAxis>([](auto& c) { return c.axis == 0; })},
      {"home", R"({"axis": "z"})", "", holds<cmd::HomeAxis>([](auto& c) { return c.axis == 2; })},
      {"home", R"({"axis": "xy"})", refusal_for("axis"), {}},
      {"home", R"({"axis": ""})", refusal_for("axis"), {}},
      {"home", R"({"axis": " x"})", refusal_for("axis"), {}},
      {"home", R"({"axis": 0})", "", holds<cmd::Home>()},
      {"home", R"({"axis": true})", "", holds<cmd::Home>()},
      {"home", R"({"axis": null})", "", holds<cmd::Home>()},
      {"home", "{}", "", holds<cmd::Home>()},
      {"home", R"("x")", "", holds<cmd::Home>()},
      // Continuous jog: the axis as 0, 1 or 2.
      {"jog_continuous", R"({"axis": 2, "positive": true, "feed": 800})", "",
       holds<cmd::JogContinuous>([](auto& c) { return c.axis == 2 && c.positive && c.feed == 800; })},
      {"jog_continuous", R"({"axis": "x", "feed": 800})", refusal_for("axis"), {}},
      {"jog_continuous", R"({"axis": 3, "feed": 800})", refusal_for("axis"), {}},
      // Confirmation numbers are unsigned integers.
      {"resume", R"({"confirmation": 5})", "", holds<cmd::Resume>([](auto& c) { return c.confirmation == 5; })},
      {"resume", R"({"confirmation": 5.0})", refusal_for("confirmation"), {}},
      {"resume", R"({"confirmation": -1})", refusal_for("confirmation"), {}},
      {"resume", R"({"confirmation": "5"})", refusal_for("confirmation"), {}},
      {"run_macro", R"({"name": "m", "commands": "G0 X0", "confirmation": null})", "",
       holds<cmd::RunMacro>([](auto& c) { return !c.confirmation; })},
      {"run_macro", R"({"name": "m", "commands": "G0 X0", "confirmation": "1"})", refusal_for("confirmation"), {}},
      // The resume line fits 32 bits.
      {"resume_plan", R"({"line": 4294967295, "safe_z": 5, "material_top": 0})", "",
       holds<cmd::ResumePlan>(
           [](auto& c) { return c.line == 4294967295u && c.plunge_feed == 300 && c.spindle_delay == 0; })},
      {"resume_plan", R"({"line": 4294967296, "safe_z": 5, "material_top": 0})", refusal_for("line"), {}},
      // Z probing: defaults, and null for a single pass.
      {"probe_z", R"({"thickness": 19.5})", "", holds<cmd::ProbeZ>([](auto& c) {
         // Only the thickness is given, so the other values here are the defaults. An absent
         // slow_feed is not the same as null: absent gives 25.0 as here, null leaves it empty in
         // the next row.
         return c.travel == 25 && c.feed == 100 && c.slow_feed == 25.0 && c.backoff == 2 && c.thickness == 19.5 &&
                c.retract == 5 && !c.measure_only;
       })},
      {"probe_z", R"({"thickness": 0, "slow_feed": null})", "",
       holds<cmd::ProbeZ>([](auto& c) { return !c.slow_feed; })},
      {"probe_z", R"({"thickness": 0, "slow_feed": "10"})", refusal_for("slow_feed"), {}},
      {"probe_z", "{}", refusal_for("thickness"), {}},
      // Defaults of moves and checks.
      {"go_to_position", R"({"x": 1, "y": 2, "feed": 0})", "",
       holds<cmd::GoToPosition>([](auto& c) { return c.feed == 300 && !c.z; })},
      {"go_to_position", R"({"x": 1, "y": 2, "z": 3, "feed": -10})", "",
       holds<cmd::GoToPosition>([](auto& c) { return c.feed == 300 && c.z == 3.0; })},
      {"go_to_position", R"({"x": 1, "y": 2, "feed": 1200})", "",
       holds<cmd::GoToPosition>([](auto& c) { return c.feed == 1200; })},
      {"position_check",
       R"({"reference": {"start": [0, 0, 0], "block": {}, "axes": ["x"], "tool_diameter": 3, "corner": [1, null, null]}, "threshold": 0})",
       "", holds<cmd::PositionCheck>([](auto& c) { return c.threshold == 0.1; })},
      {"position_check", R"({"threshold": 0.5})", refusal_for("reference"), {}},
      {"go_to", R"({"x": 10, "feed": 1000})", "",
       holds<cmd::GoTo>([](auto& c) { return c.x == 10.0 && !c.y && !c.z && c.z_feed == 1000 && !c.machine; })},
      {"go_to", R"({"z": 1, "machine": true, "feed": 1000, "z_feed": 200})", "",
       holds<cmd::GoTo>([](auto& c) { return c.machine && c.z_feed == 200; })},
      // Speed factor of a simulated machine.
      {"virtual_speed", R"({"speed": 0})", "", holds<cmd::VirtualSpeed>([](auto& c) { return c.speed == 0; })},
      {"virtual_speed", R"({"speed": -0.5})", refusal_for("speed"), {}},
      // Job kind and the zone tool diameter of a job start.
      {"start_job", R"({"file": "a.nc", "gcode": "G0 X1", "confirmation": 3, "kind": "Job"})", refusal_for("kind"), {}},
      {"start_job", R"({"file": "a.nc", "gcode": "G0 X1", "confirmation": 3, "kind": 1, "estimate": -4})", "",
       holds<cmd::StartJob>([](auto& c) {
         // A kind that is not text, here 1, falls back to a plain job, whereas the text "Job" in
         // the row above is refused because its spelling matches no kind. The negative estimate
         // does not refuse the job; it is dropped and the field stays empty.
         return c.request.kind == JobKind::job && c.request.confirmation == 3 && !c.request.estimate;
       })},
      {"start_job", R"({"file": "a.nc", "gcode": "", "confirmation": 3, "kind": "dry_run", "estimate": 60,
        "heights": {"safe_z": 5, "material_top": 0, "plunge_feed": 300}, "resume": true})",
       "", holds<cmd::StartJob>([](auto& c) {
         // The counterpart with everything given: the kind matches exactly, an estimate of 60 is
         // kept, and heights and resume are carried along with a dry run as well.
         return c.request.kind == JobKind::dry_run && c.request.estimate == 60.0 && c.request.heights &&
                c.request.resume;
       })},
      {"start_job",
       R"({"file": "a.nc", "gcode": "", "confirmation": 3, "zone_tool_diameter": "3"})",
       refusal_for("zone_tool_diameter"),
       {}},
      {"preflight", R"({"gcode": "G0 X1", "zone_tool_diameter": "3"})", "",
       holds<cmd::Preflight>([](auto& c) { return c.gcode == "G0 X1" && !c.options.zone_tool_diameter; })},
      // Tool numbers.
      {"tool_table_set", R"({"number": 0, "z": 1})", refusal_for("number"), {}},
      {"tool_table_set", R"({"number": 1000, "z": 1})", refusal_for("number"), {}},
      {"tool_table_set", R"({"number": 12, "z": -3.5})", "",
       holds<cmd::ToolTableSet>([](auto& c) { return c.number == 12 && c.z == -3.5; })},
      // Console lines: erasing settings is refused with the driver's text;
      // only the part before ';' is screened; a line is one line.
      {"command", R"({"line": "$rst=*"})", erase_refusal("$rst=*"), {}},
      {"command", R"({"line": "$R S T = $"})", erase_refusal("$R S T = $"), {}},
      {"command", R"({"line": "$RST="})", erase_refusal("$RST="), {}},
      {"command", R"({"line": "G0 X1;$RST=$"})", "",
       holds<cmd::Command>([](auto& c) { return c.line == "G0 X1;$RST=$"; })},
      {"command", R"({"line": "$N0=M3 S1000"})", "", holds<cmd::Command>()},
      {"command", R"({"line": "G0 X1\n$RST=*"})", refusal_for("line"), {}},
      {"command", R"({"line": "G0 X1\r"})", refusal_for("line"), {}},
      // A tab is a blank to the controller; its real-time reset and jog
      // cancel typed in a line are named with what to use instead.
      {"command", R"({"line": "G0\tX1"})", "", holds<cmd::Command>([](auto& c) { return c.line == "G0\tX1"; })},
      {"command", R"({"line": "G0 X1\u0018"})",
       "0x18 is the controller's reset, a real-time command that no line can carry: use the emergency stop (STOP) "
       "or soft_reset",
       {}},
      {"command", R"({"line": "\u0085"})",
       "0x85 is the controller's jog cancel, a real-time command that no line can carry: use jog_cancel", {}},
      {"command_confirmed", R"({"line": "M3 S1000\u0000", "confirmation": 1})", refusal_for("line"), {}},
      {"command_confirmed", R"({"line": "$rst=#"})", erase_refusal("$rst=#"), {}},
      {"needs_confirmation", R"({"line": "$RST=*\n"})", "",
       holds<cmd::NeedsConfirmation>([](auto& c) { return c.line == "$RST=*\n"; })},
      // Keep-out check lines: the strings of an array.
      {"keep_out_check", R"({"lines": ["G0 X1", 5, "G1 Y2"]})", "", holds<cmd::KeepOutCheck>([](auto& c) {
         // The number 5 is skipped without a refusal and the strings keep their order. Only a
         // value that is no array at all is refused, as the next row shows.
         return c.lines == std::vector<std::string>{"G0 X1", "G1 Y2"};
       })},
      {"keep_out_check", R"({"lines": "G0 X1"})", refusal_for("lines"), {}},
      // Centre finder: three points of two numbers.
      {"center_finder", R"({"points": [[0, 1], [1, 0], [-1, 0], [9, 9]]})", "",
       holds<cmd::CenterFinder>([](auto& c) { return c.points[2].x == -1 && c.points[0].y == 1; })},
      {"center_finder", R"({"points": [[0, 1], [1, 0]]})", refusal_for("points"), {}},
      {"center_finder", R"({"points": [[0, 1], [1], [2, 2]]})", refusal_for("points"), {}},
      {"center_finder", R"({"points": [[0, 1], [1, "0"], [2, 2]]})", refusal_for("points"), {}},
      // Settings plan sources.
      {"settings_plan", R"({"values": null, "text": "$110=500"})", refusal_for("values"), {}},
      {"settings_plan", R"({"vendor": true})", refusal_for("backup"), {}},
      {"settings_plan", R"({"text": "$110=500", "backup": "b"})", "", holds<cmd::SettingsPlan>([](auto& c) {
         // The sources are tried in the order values, text, backup, and the first key present
         // decides. Here text wins over backup; two rows up, a null values refuses the command
         // although a text is there; with none of the three, the refusal names backup.
         return std::get<SettingsPlanText>(c.source).text == "$110=500" && !c.vendor;
       })},
      {"settings_plan", R"({"text": 5})", refusal_for("text"), {}},
      {"settings_plan", R"({"backup": "2024.json", "vendor": true})", "", holds<cmd::SettingsPlan>([](auto& c) {
         // std::get throws when another source was chosen, so a wrong choice cannot pass
         // unnoticed.
         return std::get<SettingsPlanBackup>(c.source).name == "2024.json" && c.vendor;
       })},
      {"settings_plan", R"({"values": {"$110": 500}})", "", holds<cmd::SettingsPlan>([](auto& c) {
         // The key "$110" becomes the setting number 110, and the JSON number 500 becomes the text
         // "500", the form in which a setting's value is kept here.
         return std::get<SettingValues>(c.source) == SettingValues{{110, "500"}};
       })},
      // Trace start: an unsigned integer, anything else 0.
      {"trace", R"({"from": 7})", "", holds<cmd::Trace>([](auto& c) { return c.from == 7; })},
      {"trace", R"({"from": -3})", "", holds<cmd::Trace>([](auto& c) { return c.from == 0; })},
      {"trace", R"({"from": 2.5})", "", holds<cmd::Trace>([](auto& c) { return c.from == 0; })},
      {"trace", R"({"from": "7"})", "", holds<cmd::Trace>([](auto& c) { return c.from == 0; })},
      // Usage changes are read from the arguments themselves.
      {"usage_apply", R"({"machine_s": 1, "spindle_s": 2})", refusal_for("action"), {}},
      {"usage_apply", R"({"action": "task_done", "index": 2, "journal": "x"})", "", holds<cmd::UsageApply>([](auto& c) {
         // The action's own facts, such as index, lie beside "action" and "journal" in the same
         // object instead of in a nested one. In the row above, "action" is absent and the command
         // is refused by that key, although both times are there.
         return std::get<usage::TaskDone>(c.action).index == 2 && c.journal == "x";
       })},
      // Small enumerations.
      {"override", R"({"name": "rapid_quarter"})", "",
       holds<cmd::Override>([](auto& c) { return c.step == machine::OverrideStep::RapidQuarter; })},
      {"override", R"({"name": "feed_plus_5"})", refusal_for("name"), {}},
      {"ask", R"({"action": "spindle_command"})", "",
       holds<cmd::Ask>([](auto& c) { return c.action == machine::ConfirmAction::SpindleCommand; })},
      {"ask", R"({"action": "spindle"})", refusal_for("action"), {}},
      {"reset_controller", R"({"kind": "all", "vendor": true, "confirmation": 2})", "",
       holds<cmd::ResetController>([](auto& c) { return c.kind == ResetKind::all && c.vendor; })},
      {"reset_controller", R"({"kind": "everything", "confirmation": 2})", refusal_for("kind"), {}},
      {"pause", R"({"retract": true, "stop_spindle": true})", "",
       holds<cmd::Pause>([](auto& c) { return c.mode == machine::PauseMode::FinishAndRaise; })},
      {"pause", R"({"stop_spindle": true})", "",
       holds<cmd::Pause>([](auto& c) { return c.mode == machine::PauseMode::HoldSpindleOff; })},
      {"pause", "{}", "", holds<cmd::Pause>([](auto& c) { return c.mode == machine::PauseMode::Hold; })},
      {"spindle_on", R"({"rpm": 12000, "ccw": true, "confirmation": 4})", "",
       holds<cmd::SpindleOn>([](auto& c) { return c.direction == 2 && c.rpm == 12000; })},
      // Zones and records.
      {"set_project_zones", "{}", "",
       holds<cmd::SetProjectZones>([](auto& c) { return c.zones.empty() && !c.tool_diameter; })},
      {"set_project_zones", R"({"zones": {}})", "unreadable no-go zones", {}},
      {"probe_prepare", R"({"axes": ["z"], "block": {}, "z_only": true, "origin_shift_x": 2})", "",
       holds<cmd::ProbePrepare>([](auto& c) {
         // An empty block is accepted and filled with defaults, of which the offset of 0 is
         // checked; position_reference in the next row is refused because the block key itself is
         // absent.
         return c.request.axes.size() == 1 && c.request.origin_shift_x == 2 && c.request.block.offset[0] == 0;
       })},
      {"position_reference", R"({"axes": ["x"]})", refusal_for("block"), {}},
      {"update_profile", R"({"profile": {"name": "Atelier"}})", "",
       holds<cmd::UpdateProfile>([](auto& c) { return c.profile.name == "Atelier"; })},
      {"update_profile", R"({"profile": "Atelier"})", refusal_for("profile"), {}},
      {"calibrate", R"({"piece": {}})", refusal_for("measures"), {}},
  };
  // Last statement on purpose of the form: an ASSERT that fails inside returns from expect_reads
  // only, and code placed after this call would still run.
  expect_reads(cases);
}

// Every number of a command has a range that a machine can use: outside
// it the command is refused by key and range; at its bounds, and where
// a low value asks for a default or has a refusal of its own further on,
// it reads.
TEST(MachineCommand, RefusesNumbersNoMachineCanUseByKeyAndRange) {
  // The ranges are compared as full sentences, so the language has to be fixed for this test too.
  LanguageScope english("en");
  // Builds the refusal of a number out of its range: between("feed", feed) gives "invalid value:
  // feed must be from 0.001 to 100000 mm/min". The key is the path inside the arguments, such as
  // heights.plunge_feed or reference.block.approach_feed; items of an array carry no index, hence
  // tools.diameter and zones.x.
  const auto between = [](std::string_view key, std::string_view range) {
    return "invalid value: " + std::string(key) + " must be " + std::string(range);
  };
  // Both bounds belong to the range: a dx of -100000 reads, a dy of 100000.5 is refused. Zone
  // widths, heights and radii are held to the same range, so a negative size within it is read, as
  // the rect with height -100000 shows.
  const std::string position = "from -100000 to 100000 mm";
  // For feeds where a low value has no other meaning. 0.001 itself reads, 0.0009 and 0 are
  // refused.
  const std::string feed = "from 0.001 to 100000 mm/min";
  // Names an upper bound alone, for lengths whose low values are treated elsewhere: a threshold of
  // 0, for example, reads as 0.1 in the table of the test above.
  const std::string at_most = "at most 100000 mm";
  // A position check's reference with its start, block and corner.
  const auto job_named = [](const std::string& file) {
    // The name goes into the JSON text without escaping, so it must hold no quote or backslash.
    // Blanks are fine; the row with 255 letters and two of them shows that they are trimmed before
    // the length is measured.
    return R"({"file": ")" + file + R"(", "gcode": "", "confirmation": 1})";
  };
  // One zone of `shape` (and more keys after it) under `key`, after `before`.
  const auto zones = [](std::string_view key, std::string_view shape, std::string_view before = "") {
    // The shape is pasted in just after its key and the zone's brace is closed behind it. A text
    // such as {...}, "top": -1e300 therefore puts top beside shape, in the zone and not in the
    // shape. What is given as before has to end with a comma, since the key follows directly.
    return "{" + std::string(before) + "\"" + std::string(key) + R"(": [{"shape": )" + std::string(shape) + "}]}";
  };
  // A polygon of `count` points, a zigzag along X.
  const auto polygon_of = [](std::size_t count) {
    // Written as text because the count comes from a constant, and so that the outline goes
    // through the same parsing as a client's.
    std::string shape = R"({"kind": "polygon", "points": [)";
    for (std::size_t i = 0; i < count; ++i) {
      // Gives [0,0],[1,1],[2,0] and so on, with a comma before each point except the first. The
      // remainder keeps X between 0 and 999 and Y at 0 or 1, far inside the range of positions, so
      // the number of points is the one thing that can refuse the outline.
      shape += (i == 0 ? "[" : ",[") + std::to_string(i % 1000) + "," + std::to_string(i % 2) + "]";
    }
    return shape + "]}";
  };
  // Each argument is JSON text for one part, and the remaining keys are fixed to values that read.
  // A row can thus spoil one part and be sure that the refusal names it.
  const auto reference = [](std::string_view start, std::string_view block, std::string_view corner) {
    return R"({"reference": {"start": )" + std::string(start) + R"(, "block": )" + std::string(block) +
           R"(, "axes": ["x"], "tool_diameter": 3, "corner": )" + std::string(corner) + "}}";
  };
  // 1e300 is a valid JSON number and a finite double, so it is the command's range that refuses it
  // and not the parser. Rows come in pairs where a bound matters, one just inside and one outside.
  // A refused command names one key, so each refused row has a single value out of range. Some
  // values pass here on purpose: probe_problems reads a fast_feed of 1e300 and grid_problems a
  // feed of 1e300, while an offset or a size that large is refused.
  const Case cases[] = {
      // Moves and their feeds.
      {"jog", R"({"dx": 1, "dy": 0, "dz": 0, "feed": 1e300})", between("feed", feed), {}},
      {"jog", R"({"dx": 1, "dy": 0, "dz": 0, "feed": 0})", between("feed", feed), {}},
      {"jog", R"({"dx": -100000, "dy": 0, "dz": 0, "feed": 100000})", "",
       holds<cmd::Jog>([](auto& c) { return c.dx == -100000 && c.feed == 100000; })},
      {"jog", R"({"dx": 1, "dy": 100000.5, "dz": 0, "feed": 500})", between("dy", position), {}},
      // Above 0 but below what a line writes: the line would carry F0.
      {"jog", R"({"dx": 1, "dy": 0, "dz": 0, "feed": 1e-300})", between("feed", feed), {}},
      {"jog", R"({"dx": 1, "dy": 0, "dz": 0, "feed": 0.0009})", between("feed", feed), {}},
      {"jog", R"({"dx": 1, "dy": 0, "dz": 0, "feed": 0.001})", "",
       holds<cmd::Jog>([](auto& c) { return c.feed == 0.001; })},
      {"jog_continuous", R"({"axis": 0, "feed": 1e-4})", between("feed", feed), {}},
      {"go_to", R"({"x": 1, "feed": 1000, "z_feed": 1e-4})", between("z_feed", feed), {}},
      {"go_to_position", R"({"x": 0, "y": 0, "feed": 1e-4})", between("feed", feed), {}},
      {"probe_z", R"({"thickness": 0, "feed": 1e-4})", between("feed", feed), {}},
      {"probe_z", R"({"thickness": 0, "slow_feed": 1e-320})", between("slow_feed", feed), {}},
      {"probe_z", R"({"thickness": 0, "travel": 1e-4})", between("travel", "from 0.001 to 100000 mm"), {}},
      {"spindle_on", R"({"rpm": 1e-300, "confirmation": 1})", between("rpm", "from 0.001 to 100000 rpm"), {}},
      {"jog_continuous", R"({"axis": 0, "feed": -1})", between("feed", feed), {}},
      {"go_to", R"({"x": 1e300, "feed": 1000})", between("x", position), {}},
      {"go_to", R"({"x": 1, "feed": 1000, "z_feed": 0})", between("z_feed", feed), {}},
      {"go_to_position", R"({"x": 0, "y": 0, "feed": 1e300})", between("feed", "at most 100000 mm/min"), {}},
      {"go_to_position", R"({"x": 0, "y": 0, "feed": -1e300})", "",
       holds<cmd::GoToPosition>([](auto& c) { return c.feed == 300; })},
      {"tool_table_set", R"({"number": 1, "z": 1e300})", between("z", position), {}},
      // Z probing: a thickness may be negative (a zero above the plate).
      {"probe_z", R"({"thickness": -1e300})", between("thickness", position), {}},
      {"probe_z", R"({"thickness": -18})", "", holds<cmd::ProbeZ>([](auto& c) { return c.thickness == -18; })},
      {"probe_z", R"({"thickness": 0, "travel": 0})", between("travel", "from 0.001 to 100000 mm"), {}},
      {"probe_z", R"({"thickness": 0, "retract": -1})", between("retract", "from 0 to 100000 mm"), {}},
      {"probe_z", R"({"thickness": 0, "slow_feed": 1e6})", between("slow_feed", feed), {}},
      // Spindle, resume, zones and checks.
      {"spindle_on", R"({"rpm": 1e300, "confirmation": 1})", between("rpm", "from 0.001 to 100000 rpm"), {}},
      {"resume_plan",
       R"({"line": 1, "safe_z": 5, "material_top": 0, "plunge_feed": 1e300})",
       between("plunge_feed", "at most 100000 mm/min"),
       {}},
      {"resume_plan",
       R"({"line": 1, "safe_z": 5, "material_top": 0, "spindle_delay": 1e300})",
       between("spindle_delay", "at most 10000000 s"),
       {}},
      {"resume_plan", R"({"line": 1, "safe_z": 5, "material_top": 0, "plunge_feed": -5, "spindle_delay": -1})", "",
       holds<cmd::ResumePlan>([](auto& c) { return c.plunge_feed == -5 && c.spindle_delay == -1; })},
      {"set_project_zones", R"({"tool_diameter": 1e300})", between("tool_diameter", at_most), {}},
      {"position_check",
       R"({"reference": {"start": [0, 0, 0], "block": {}, "axes": ["x"], "tool_diameter": 3, "corner": [1, null, null]},
           "threshold": 1e300})",
       between("threshold", at_most),
       {}},
      {"center_finder", R"({"points": [[0, 1], [1e300, 0], [-1, 0]]})", between("points", position), {}},
      {"probe_prepare",
       R"({"axes": ["z"], "block": {}, "origin_shift_y": -1e300})",
       between("origin_shift_y", position),
       {}},
      // Jobs and their records.
      {"start_job",
       R"({"file": "a", "gcode": "", "confirmation": 1, "estimate": 1e300})",
       between("estimate", "at most 10000000 s"),
       {}},
      {"start_job",
       R"({"file": "a", "gcode": "", "confirmation": 1, "material_top": -1e300})",
       between("material_top", position),
       {}},
      {"start_job",
       R"({"file": "a", "gcode": "", "confirmation": 1, "heights": {"safe_z": 5, "material_top": 0, "plunge_feed": 1e300}})",
       between("heights.plunge_feed", "at most 100000 mm/min"),
       {}},
      {"start_job",
       R"({"file": "a", "gcode": "", "confirmation": 1, "tools": [{"number": 1, "diameter": 1e300}]})",
       between("tools.diameter", at_most),
       {}},
      {"start_job",
       R"({"file": "a", "gcode": "", "confirmation": 1, "tools": [{"number": 1, "diameter": 3, "cut_length": 2e9}]})",
       between("tools.cut_length", "from 0 to 1000000000 mm"),
       {}},
      {"preflight", R"({"gcode": "", "zone_tool_diameter": 1e300})", between("zone_tool_diameter", at_most), {}},
      // A job's name, which every status repeats, holds 255 bytes at most, white space around it aside.
      {"start_job", job_named(std::string(255, 'n') + "  "), "",
       holds<cmd::StartJob>([](auto& c) { return c.request.file == std::string(255, 'n'); })},
      {"start_job",
       job_named(std::string(256, 'n')),
       "invalid value: file, the job's name, must hold at most 255 bytes",
       {}},
      // Zones, wherever a command carries them: every coordinate, size and height.
      {"set_project_zones",
       zones("zones", R"({"kind": "rect", "x": 1e300, "y": 0, "width": 5, "height": 5})"),
       between("zones.x", position),
       {}},
      {"set_project_zones",
       zones("zones", R"({"kind": "rect", "x": 0, "y": 0, "width": 5, "height": -100001})"),
       between("zones.height", position),
       {}},
      {"set_project_zones",
       zones("zones", R"({"kind": "circle", "x": 0, "y": -2e5, "radius": 5})"),
       between("zones.y", position),
       {}},
      {"set_project_zones",
       zones("zones", R"({"kind": "circle", "x": 0, "y": 0, "radius": 1e300})"),
       between("zones.radius", position),
       {}},
      {"set_project_zones",
       zones("zones", R"({"kind": "polygon", "points": [[0, 0], [5, 0], [0, 1e300]]})"),
       between("zones.points", position),
       {}},
      // An outline is refused whole past the most points a zone may have, never cut short.
      {"set_project_zones", zones("zones", polygon_of(profiles::kMaxPolygonPoints)), "",
       holds<cmd::SetProjectZones>([](auto& c) {
         // The count is tested first, so zones[0] is looked at only when it exists. The word
         // template is needed because c is a generic parameter: without it the < after as would be
         // parsed as a comparison. The refusal in the next row writes the limit out as 1000, so
         // look at that row when the constant changes.
         return c.zones.size() == 1 &&
                c.zones[0].shape.template as<profiles::ZoneShape::Polygon>()->points.size() ==
                    profiles::kMaxPolygonPoints;
       })},
      {"set_project_zones", zones("zones", polygon_of(profiles::kMaxPolygonPoints + 1)),
       "invalid value: zones.points: at most 1000 points", {}},
      {"set_project_zones",
       zones("zones", R"({"kind": "rect", "x": 0, "y": 0, "width": 5, "height": 5}, "top": -1e300)"),
       between("zones.top", position),
       {}},
      {"set_project_zones",
       zones("zones", R"({"kind": "rect", "x": 0, "y": 0, "width": 5, "height": 5}, "margin": 1e300)"),
       between("zones.margin", at_most),
       {}},
      {"set_project_zones",
       zones("zones",
             R"({"kind": "rect", "x": -100000, "y": 100000, "width": 100000, "height": -100000}, "top": 100000)"),
       "", holds<cmd::SetProjectZones>([](auto& c) { return c.zones.size() == 1; })},
      {"start_job",
       zones("project_zones", R"({"kind": "circle", "x": 1e300, "y": 0, "radius": 5})",
             R"("file": "a", "gcode": "", "confirmation": 1, )"),
       between("project_zones.x", position),
       {}},
      {"preflight",
       zones("project_zones", R"({"kind": "circle", "x": 0, "y": 0, "radius": -1e300})", R"("gcode": "", )"),
       between("project_zones.radius", position),
       {}},
      // Station records: what their own checks leave open.
      {"probe_prepare", R"({"axes": ["z"], "block": {"search": [0, 0, 1e300]}})", between("block.search", at_most), {}},
      {"probe_problems", R"({"block": {"offset": [0, 0, -1e300]}})", between("block.offset", position), {}},
      {"probe_problems", R"({"block": {"fast_feed": 1e300}})", "", holds<cmd::ProbeProblems>()},
      {"grid_prepare", R"({"spec": {"origin": [1e300, 0]}})", between("spec.origin", position), {}},
      {"grid_problems", R"({"spec": {"size": [100, 1e300]}})", between("spec.size", at_most), {}},
      {"grid_problems", R"({"spec": {"size": [0.5, 60], "feed": 1e300}})", "", holds<cmd::GridProblems>()},
      {"position_check", reference("[0, 0, 1e300]", "{}", "[1, null, null]"), between("reference.start", position), {}},
      {"position_check",
       reference("[0, 0, 0]", R"({"approach_feed": 1e300})", "[1, null, null]"),
       between("reference.block.approach_feed", "at most 100000 mm/min"),
       {}},
      {"position_check",
       reference("[0, 0, 0]", "{}", "[1e300, null, null]"),
       between("reference.corner", position),
       {}},
      {"calibrate",
       R"({"piece": {"spindle_rpm": 1e300}, "measures": {}})",
       between("piece.spindle_rpm", "at most 100000 rpm"),
       {}},
  };
  // Both tables go through the same runner, so a row here obeys the same rule: an empty refusal
  // means that the command must read and pass its check.
  expect_reads(cases);
}

// A value tree built in memory may hold numbers that no JSON text does.
TEST(MachineCommand, RefusesNumbersThatAreNotFiniteByKeyAndRange) {
  // Needed because the expected texts below are written out in English.
  LanguageScope english("en");
  // NaN is the awkward one: each ordering comparison with it is false, so a check written as
  // "below the minimum or above the maximum" would let it through. The check has to ask whether
  // the number lies inside the range. The infinities try both ends.
  for (const double odd :
       {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    // The feed is left out of the text and set on the tree afterwards, since JSON has no way to
    // write NaN or an infinity.
    Value jog = tree(R"({"dx": 1, "dy": 0, "dz": 0})");
    jog["feed"] = odd;
    // Calls from_json directly, for read takes text and could not carry this value. The refusal is
    // the same one that an ordinary feed out of range gets, not the one for a missing key.
    EXPECT_EQ(MachineCommand::from_json("jog", jog).error(),
              "invalid value: feed must be from 0.001 to 100000 mm/min")
        << odd;
    // A second command with another range, one that reaches below 0, so that minus infinity is
    // tried against a negative lower bound as well.
    Value probe = Value::object();
    probe["thickness"] = odd;
    EXPECT_EQ(MachineCommand::from_json("probe_z", probe).error(),
              "invalid value: thickness must be from -100000 to 100000 mm")
        << odd;
  }
}

// Every action name, with arguments it accepts, in the order of the
// alternatives ("home" twice).
TEST(MachineCommand, EveryActionNameReadsItsOwnAlternative) {
  // The members that probe_prepare and position_reference both need, without the outer braces,
  // which are added where the rows use it.
  constexpr std::string_view kBlock = R"("block": {}, "axes": ["x"])";
  // A row's place is its meaning: row i must read as alternative i of MachineCommandVariant. A new
  // command needs a row at the place of its alternative, or the rows after it fail as well. "home"
  // stands at 7 and 8 because its arguments choose between Home and HomeAxis. The arguments are
  // about the least that each command accepts.
  const std::pair<std::string_view, std::string> actions[] = {
      {"command", R"({"line": "G0 X0"})"},
      {"command_confirmed", R"({"line": "M3", "confirmation": 1})"},
      {"needs_confirmation", R"({"line": "M3"})"},
      {"jog", R"({"dx": 0, "dy": 0, "dz": 0, "feed": 1})"},
      {"jog_continuous", R"({"axis": 0, "feed": 1})"},
      {"jog_heartbeat", "{}"},
      {"jog_cancel", "{}"},
      {"home", "{}"},
      {"home", R"({"axis": "y"})"},
      {"unlock", "{}"},
      {"soft_reset", "{}"},
      {"zero", "{}"},
      {"probe_z", R"({"thickness": 1})"},
      {"spindle_on", R"({"rpm": 1, "confirmation": 1})"},
      {"spindle_off", "{}"},
      {"coolant", "{}"},
      {"vacuum", "{}"},
      {"override", R"({"name": "feed_reset"})"},
      {"pause", "{}"},
      {"resume", R"({"confirmation": 1})"},
      {"abort_job", "{}"},
      {"answer_message", R"({"seq": 1})"},
      {"emergency_stop", "{}"},
      {"transfer_mode", "{}"},
      {"verbose", "{}"},
      {"virtual_speed", R"({"speed": 1})"},
      {"ask", R"({"action": "probing"})"},
      {"forget", R"({"confirmation": 1})"},
      {"preflight", R"({"gcode": ""})"},
      {"start_job", R"({"file": "", "gcode": "", "confirmation": 1})"},
      {"trace", "{}"},
      {"probe_prepare", "{" + std::string(kBlock) + "}"},
      {"probe_next", "{}"},
      {"probe_all", "{}"},
      {"probe_cancel", "{}"},
      {"probe_clear", "{}"},
      {"probe_problems", R"({"block": {}})"},
      {"settings_rows", "{}"},
      {"settings_read", "{}"},
      {"settings_plan", R"({"text": ""})"},
      {"settings_write", R"({"plan": 1})"},
      {"settings_forget", R"({"plan": 1})"},
      {"settings_text", "{}"},
      {"settings_backups", "{}"},
      {"reset_controller", R"({"kind": "offsets", "confirmation": 1})"},
      {"go_to_position", R"({"x": 0, "y": 0})"},
      {"macro_check", R"({"name": "", "commands": ""})"},
      {"run_macro", R"({"name": "", "commands": ""})"},
      {"sd_list", "{}"},
      {"sd_run", R"({"name": "a", "confirmation": 1})"},
      {"resume_plan", R"({"line": 1, "safe_z": 5, "material_top": 0})"},
      {"forget_interrupted", "{}"},
      {"update_profile", R"({"profile": {}})"},
      {"set_project_zones", "{}"},
      {"keep_out_check", R"({"lines": []})"},
      {"usage_read", "{}"},
      {"usage_apply", R"({"action": "add_time", "machine_s": 1, "spindle_s": 0})"},
      {"go_to", R"({"feed": 1})"},
      {"center_finder", R"({"points": [[0, 0], [1, 1], [2, 0]]})"},
      {"tool_length_measure", "{}"},
      {"tool_table_set", R"({"number": 1, "z": 0})"},
      {"tool_table_measure", R"({"number": 1})"},
      {"grid_prepare", R"({"spec": {}})"},
      {"grid_start", R"({"confirmation": 1})"},
      {"grid_cancel", "{}"},
      {"grid_clear", "{}"},
      {"grid_problems", R"({"spec": {}})"},
      {"position_reference", "{" + std::string(kBlock) + "}"},
      {"position_check",
       R"({"reference": {"start": [0, 0, 0], "block": {}, "axes": ["x"], "tool_diameter": 3, "corner": [1, null, null]}})"},
      {"position_start", R"({"confirmation": 1})"},
      {"position_cancel", "{}"},
      {"position_clear", "{}"},
      {"calibrate", R"({"piece": {}, "measures": {}})"},
  };
  // Fails when an alternative is added without a row here, or a row without an alternative. It
  // comes before the loop, where a difference in length would show up only as confusing index
  // errors.
  ASSERT_EQ(std::size(actions), std::variant_size_v<MachineCommandVariant>);
  for (std::size_t i = 0; i < std::size(actions); ++i) {
    const auto& [name, arguments] = actions[i];
    const auto command = read(name, arguments);
    // Ends the test at the first command that does not read, as the next line needs one to look
    // into.
    ASSERT_TRUE(command) << name << ": " << command.error();
    // Compares positions instead of types, which catches two names swapped in the reader even when
    // both accept the same arguments, as pause and verbose do with "{}".
    EXPECT_EQ(command->command.index(), i) << name;
  }
}

// confirmation() has to find the number whichever alternative the command holds, and to give
// nothing for commands that have none.
TEST(MachineCommand, ConfirmationNumbersOfTheCommandsThatCarryOne) {
  // Each command whose number must be found, all with the same 7 beside the least of other
  // arguments. A command that gains a confirmation number belongs in this list.
  const std::pair<std::string_view, std::string_view> carrying[] = {
      {"command_confirmed", R"({"line": "M3", "confirmation": 7})"},
      {"spindle_on", R"({"rpm": 1, "confirmation": 7})"},
      {"resume", R"({"confirmation": 7})"},
      {"forget", R"({"confirmation": 7})"},
      {"start_job", R"({"file": "", "gcode": "", "confirmation": 7})"},
      {"reset_controller", R"({"kind": "all", "confirmation": 7})"},
      {"run_macro", R"({"name": "", "commands": "", "confirmation": 7})"},
      {"sd_run", R"({"name": "a", "confirmation": 7})"},
      {"grid_start", R"({"confirmation": 7})"},
      {"position_start", R"({"confirmation": 7})"},
  };
  // An empty optional is unequal to 7u, so a command whose number is not passed on fails here
  // without being dereferenced.
  for (const auto& [name, arguments] : carrying) EXPECT_EQ(read(name, arguments)->confirmation(), 7u) << name;
  // The number is optional for run_macro: it reads without one, and the result is then empty
  // rather than 0.
  EXPECT_EQ(read("run_macro", R"({"name": "", "commands": ""})")->confirmation(), std::nullopt);
  // ask names an action to be confirmed but carries no number itself.
  EXPECT_EQ(read("ask", R"({"action": "probing"})")->confirmation(), std::nullopt);
  // The 7 is the number of a settings plan. Using the same value as above shows that it is not
  // mistaken for a confirmation number.
  EXPECT_EQ(read("settings_write", R"({"plan": 7})")->confirmation(), std::nullopt);
}

// Takes one refusal of each sort again in French: unknown name, missing value, number out of
// range, and a console line that the driver refuses.
TEST(MachineCommand, RefusalsFollowTheLanguage) {
  LanguageScope french("fr");
  // The unknown name is repeated as it came; only the words around it are translated.
  EXPECT_EQ(read("Jog", "{}").error(), "ordre de la machine inconnu : Jog");
  // The key stays dx in French too, since it is the name in the JSON arguments and not a word for
  // the reader.
  EXPECT_EQ(read("jog", "{}").error(), "ordre de la machine : valeur manquante ou invalide (dx)");
  // The numbers follow the language as well: 0.001 is written with a decimal comma, 0,001, while
  // 100000 stays without a separator.
  EXPECT_EQ(read("jog", R"({"dx": 1, "dy": 0, "dz": 0, "feed": 1e300})").error(),
            "valeur invalide : feed doit être compris entre 0,001 et 100000 mm/min");
  // Whole bounds and the minus sign look the same in both languages, so only the sentence changes.
  EXPECT_EQ(read("probe_z", R"({"thickness": -1e300})").error(),
            "valeur invalide : thickness doit être compris entre -100000 et 100000 mm");
  // The unit is translated together with the sentence: rpm becomes tr/min after the range, while
  // the key rpm before it stays.
  EXPECT_EQ(read("spindle_on", R"({"rpm": 1e300, "confirmation": 1})").error(),
            "valeur invalide : rpm doit être compris entre 0,001 et 100000 tr/min");
  // Written out in full here, whereas the English rows take this text from the driver through
  // erase_refusal. This is therefore the place in these tests that holds the wording itself, with
  // the refused line quoted in it.
  EXPECT_EQ(read("command", R"({"line": "$RST=*"})").error(),
            "« $RST=* » efface des réglages du contrôleur : passez par « Remise à zéro » des réglages machine, "
            "qui demande une confirmation.");
}

}  // namespace
}  // namespace vemro::vue
