/*
 * Runs the readers that take typed arguments out of a command's JSON and compares what they return
 * or refuse. For the main test, a row of kCases names a reader, its JSON and the expected text;
 * readers() turns the name into a call, and the show overloads turn the typed result or the error
 * into text. This lets readers with different return types share one table. The remaining tests
 * look at the results directly, for the French wording of refusals and for the dry run options,
 * where an odd zone diameter is dropped and not refused.
 */
#include "protocol/command_args.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "codec/station_payloads.hpp"
#include "json/number_text.hpp"
#include "json/value.hpp"
#include "protocol/json_tree.hpp"
#include "support/language_scope.hpp"

namespace vemro::vue {
namespace {

using json::Value;
using vemro::testing::LanguageScope;

// Results as short texts, so that one table holds every reader: a refusal
// for a key reads "error:key", another refusal "!" and its text.
std::string show(double v) { return json::number_text(v); }
std::string show(std::uint64_t v) { return std::to_string(v); }
// This overload is needed beside the 64-bit one: with only double, uint64_t and bool to choose
// from, a call with a uint32_t would be ambiguous.
std::string show(std::uint32_t v) { return std::to_string(v); }
std::string show(bool v) { return v ? "true" : "false"; }
// The quotes keep a text that reads none apart from an absent optional, which shows as none
// without them.
std::string show(const std::string& v) { return "'" + v + "'"; }
std::string show(const Point2& p) { return show(p.x) + "," + show(p.y); }
// Axes and probe blocks are shown through their codec, so those rows expect the JSON form the
// codec writes and also change when it does.
std::string show(const std::vector<profiles::Axis>& axes) { return json::to_compact(codec::axes_to_value(axes)); }
std::string show(const profiles::ProbeBlock& block) { return json::to_compact(codec::to_value(block)); }
// The order is number, name, diameter, cut_time, cut_length. An entry without a name leaves two
// slashes together, as in 3//6.0/0.0/0.0.
std::string show(const JobToolEntry& t) {
  return std::to_string(t.number) + "/" + t.name + "/" + show(t.diameter) + "/" + show(t.cut_time) + "/" +
         show(t.cut_length);
}
std::string show(const JobHeights& h) {
  return show(h.safe_z) + "," + show(h.material_top) + "," + show(h.plunge_feed);
}
// Entries appear in the order the container gives them. The rows expect rising numbers, 0 then 22
// then 110, though the JSON names 110 first.
std::string show(const SettingValues& values) {
  std::string out;
  for (const auto& [number, value] : values) out += std::to_string(number) + "=" + value + ";";
  return out;
}
// Only the names are shown, which is enough to see which zones were kept. This must stay above the
// templates: without it in view, they would pick the generic list form, which has no show for a
// single zone.
std::string show(const std::vector<profiles::KeepOutZone>& zones) {
  std::string out;
  for (const auto& zone : zones) out += zone.name + ";";
  return out;
}
// Used for lists without an overload of their own, such as tool entries; a non-template overload
// is preferred when both fit. Every item is followed by a space, so a list of one ends in a space
// before the bracket.
template <class T>
std::string show(const std::vector<T>& list) {
  std::string out = "[";
  for (const auto& item : list) out += show(item) + " ";
  return out + "]";
}
// The optional form has to come before the Read form below, which calls it for results such as
// Read of an optional number. For standard types, a template only finds the overloads declared
// ahead of it.
template <class T>
std::string show(const std::optional<T>& v) {
  return v ? show(*v) : "none";
}
// A value goes on to the overload for its type. An error is cut down to its key if it has the
// usual wording around it, so a refusal of k shows as error:k; other errors are kept whole after
// an exclamation mark, as for unreadable zones.
template <class T>
std::string show(const Read<T>& r) {
  if (r) return show(*r);
  // This repeats the English refusal up to the bracket. If that wording changes, refusals stop
  // matching and show in full after the exclamation mark, which fails the error rows.
  constexpr std::string_view kPrefix = "machine command: missing or invalid value (";
  if (r.error().starts_with(kPrefix) && r.error().ends_with(")")) {
    return "error:" + r.error().substr(kPrefix.size(), r.error().size() - kPrefix.size() - 1);
  }
  return "!" + r.error();
}

using ReaderFn = std::function<std::string(const Value&)>;

// Wraps the readers in one signature so that a row can pick one by name. Those that take a key are
// asked for k, point1 asks for index 1, zones asks for project_zones, and the others look under a
// key of their own such as axes or block. The map is built on the first call and then shared.
const std::map<std::string_view, ReaderFn>& readers() {
  static const std::map<std::string_view, ReaderFn> table = {
      {"number", [](const Value& a) { return show(arg_number(a, "k")); }},
      {"unsigned", [](const Value& a) { return show(arg_unsigned(a, "k")); }},
      {"text", [](const Value& a) { return show(arg_text(a, "k")); }},
      {"optional_number", [](const Value& a) { return show(arg_optional_number(a, "k")); }},
      {"optional_text", [](const Value& a) { return show(arg_optional_text(a, "k")); }},
      {"flag", [](const Value& a) { return show(arg_flag(a, "k")); }},
      {"axes", [](const Value& a) { return show(arg_axes(a)); }},
      {"block", [](const Value& a) { return show(arg_probe_block(a)); }},
      {"tool_number", [](const Value& a) { return show(arg_tool_number(a)); }},
      {"point1", [](const Value& a) { return show(arg_point(a, 1)); }},
      {"tools", [](const Value& a) { return show(arg_job_tools(a)); }},
      {"heights", [](const Value& a) { return show(arg_heights(a)); }},
      {"values", [](const Value& a) { return show(arg_setting_values(a)); }},
      {"zones", [](const Value& a) { return show(arg_zones(a, "project_zones")); }},
  };
  return table;
}

struct Case {
  std::string_view reader;
  std::string_view arguments;
  std::string_view expected;
};

// A zone that normalisation keeps, and one it drops (a radius of 0).
#define KEPT_ZONE R"({"name": "vice", "shape": {"kind": "rect", "x": 0, "y": 0, "width": 10, "height": 5}})"
// Being plain string literals, the two zone macros join with the literals next to them at compile
// time, which a string variable could not do inside the constexpr table.
#define DROPPED_ZONE R"({"name": "bad", "shape": {"kind": "circle", "x": 0, "y": 0, "radius": 0}})"

// Some rules only show across rows. 7.0 and 7e0 are whole but refused as unsigned, because the
// written form counts and not the value. Arguments that are not an object are refused under the
// key too, except by flag, which gives false. Setting values come out trimmed and as text, whether
// the JSON held a text or a number, but booleans and null are refused. A cut_time of -0.0 shows as
// 0.0, while -1 refuses the whole list.
constexpr Case kCases[] = {
    // Numbers: every form, converted; texts, booleans and null refused.
    {"number", R"({"k": 3})", "3.0"},
    {"number", R"({"k": -3})", "-3.0"},
    {"number", R"({"k": 3.5})", "3.5"},
    {"number", R"({"k": 18446744073709551615})", "1.8446744073709552e+19"},
    {"number", R"({"k": "3"})", "error:k"},
    {"number", R"({"k": true})", "error:k"},
    {"number", R"({"k": null})", "error:k"},
    {"number", R"({})", "error:k"},
    {"number", R"([3])", "error:k"},
    // Unsigned: only the unsigned integer form.
    {"unsigned", R"({"k": 7})", "7"},
    {"unsigned", R"({"k": 18446744073709551615})", "18446744073709551615"},
    {"unsigned", R"({"k": 7.0})", "error:k"},
    {"unsigned", R"({"k": 7e0})", "error:k"},
    {"unsigned", R"({"k": -7})", "error:k"},
    {"unsigned", R"({"k": "7"})", "error:k"},
    {"text", R"({"k": "a b"})", "'a b'"},
    {"text", R"({"k": 1})", "error:k"},
    {"text", R"("k")", "error:k"},
    // Optional: absent or null give none, another kind is an error.
    {"optional_number", R"({})", "none"},
    {"optional_number", R"({"k": null})", "none"},
    {"optional_number", R"({"k": 2})", "2.0"},
    {"optional_number", R"({"k": "2"})", "error:k"},
    {"optional_text", R"({"k": null})", "none"},
    {"optional_text", R"({"k": 2})", "error:k"},
    // Flags: only true is true, nothing is refused.
    {"flag", R"({"k": true})", "true"},
    {"flag", R"({"k": "true"})", "false"},
    {"flag", R"({"k": 1})", "false"},
    {"flag", R"(null)", "false"},
    // Axes: names in small letters, or the object form; repeats kept.
    {"axes", R"({"axes": ["x", {"y": null}, "z", "x"]})", R"(["x","y","z","x"])"},
    {"axes", R"({"axes": []})", "[]"},
    {"axes", R"({"axes": ["X"]})", "error:axes"},
    {"axes", R"({"axes": [0]})", "error:axes"},
    {"axes", R"({"axes": "x"})", "error:axes"},
    {"axes", R"({})", "error:axes"},
    // Touch block: read with its defaults; z_only true clears X and Y.
    {"block", R"({"block": {"offset": [3, 4, 10]}, "z_only": true})",
     R"({"approach_feed":500.0,"backoff":1.5,"fast_feed":150.0,"offset":[0.0,0.0,10.0],"precise_distance":3.5,)"
     R"("precise_feed":25.0,"search":[0.0,0.0,25.0],"xy_depth":0.0})"},
    {"block", R"({"block": {"offset": [3, 4, 10]}, "z_only": 1})",
     R"({"approach_feed":500.0,"backoff":1.5,"fast_feed":150.0,"offset":[3.0,4.0,10.0],"precise_distance":3.5,)"
     R"("precise_feed":25.0,"search":[15.0,15.0,25.0],"xy_depth":5.0})"},
    {"block", R"({"block": {"offset": "x"}})", "error:block"},
    {"block", R"({})", "error:block"},
    // Tool numbers 1 to 999.
    {"tool_number", R"({"number": 1})", "1"},
    {"tool_number", R"({"number": 999})", "999"},
    {"tool_number", R"({"number": 0})", "error:number"},
    {"tool_number", R"({"number": 1000})", "error:number"},
    {"tool_number", R"({"number": 5.0})", "error:number"},
    // Points: [x, y] at the index, more elements ignored.
    {"point1", R"({"points": [[0, 0], [1.5, -2, 9], [3, 3]]})", "1.5,-2.0"},
    {"point1", R"({"points": [[0, 0]]})", "error:points"},
    {"point1", R"({"points": [[0, 0], [1]]})", "error:points"},
    {"point1", R"({"points": [[0, 0], [1, "2"]]})", "error:points"},
    // Tool entries: number and diameter required, the rest defaults.
    {"tools", R"({})", "[]"},
    {"tools", R"({"tools": null})", "[]"},
    {"tools", R"({"tools": [{"number": 3, "diameter": 6}]})", "[3//6.0/0.0/0.0 ]"},
    {"tools", R"({"tools": [{"number": 4294967295, "name": "fraise", "diameter": 0, "cut_time": -0.0,
                 "cut_length": 12.5}]})",
     "[4294967295/fraise/0.0/0.0/12.5 ]"},
    {"tools", R"({"tools": [{"number": 4294967296, "diameter": 6}]})", "error:tools"},
    {"tools", R"({"tools": [{"number": 1, "diameter": 6, "cut_time": -1}]})", "error:tools"},
    {"tools", R"({"tools": [{"number": 1, "diameter": 6, "name": 5}]})", "error:tools"},
    {"tools", R"({"tools": [{"number": 1}]})", "error:tools"},
    {"tools", R"({"tools": {"number": 1, "diameter": 6}})", "error:tools"},
    // Heights: all three or nothing.
    {"heights", R"({"heights": null})", "none"},
    {"heights", R"({"heights": {"safe_z": 5, "material_top": 0, "plunge_feed": 300}})", "5.0,0.0,300.0"},
    {"heights", R"({"heights": {"safe_z": 5, "material_top": 0}})", "error:heights"},
    {"heights", R"({"heights": [5, 0, 300]})", "error:heights"},
    // Setting values: "$110" and "110" are one setting; the later key wins.
    {"values", R"({" $110 ": "500", "+22": 1, "0": " 10 "})", "0=10;22=1;110=500;"},
    {"values", R"({"$110": "500", "110": "600"})", "110=600;"},
    {"values", R"({"$$5": 1000, "6": 2.5})", "5=1000;6=2.5;"},
    {"values", R"({"4294967295": "1"})", "4294967295=1;"},
    {"values", R"({"0x10": "1"})", "error:values"},
    {"values", R"({"4294967296": "1"})", "error:values"},
    {"values", R"({"-1": "1"})", "error:values"},
    {"values", R"({"+": "1"})", "error:values"},
    {"values", R"({"$": "1"})", "error:values"},
    {"values", R"({"1": true})", "error:values"},
    {"values", R"({"1": null})", "error:values"},
    {"values", R"(["1"])", "error:values"},
    // Zone lists: the zones normalisation keeps; an unreadable list has its own text.
    {"zones", R"({"project_zones": null})", "none"},
    {"zones", R"({"project_zones": [)" KEPT_ZONE ", " DROPPED_ZONE "]}", "vice;"},
    {"zones", R"({"project_zones": "vice"})", "!unreadable no-go zones"},
    {"zones", R"({"project_zones": [{"shape": 3}]})", "!unreadable no-go zones"},
};

TEST(CommandArgs, ReadersTakeTheirFormsAndRefuseTheRestByKey) {
  // The language must be English before a reader runs, because show recognises a refusal by its
  // English wording.
  LanguageScope english("en");
  for (const Case& c : kCases) {
    // at throws for a name that readers() does not hold, so a misspelt reader fails the test and
    // is not skipped.
    EXPECT_EQ(readers().at(c.reader)(tree(c.arguments)), c.expected) << c.reader << " " << c.arguments;
  }
}

TEST(CommandArgs, TheRefusalFollowsTheLanguage) {
  LanguageScope french("fr");
  EXPECT_EQ(arg_number(tree("{}"), "feed").error(), "ordre de la machine : valeur manquante ou invalide (feed)");
  // Unlike the refusal above, this text does not name the key, so it reads the same for zones and
  // project_zones.
  EXPECT_EQ(arg_zones(tree(R"({"zones": 1})"), "zones").error(), "zones interdites illisibles");
}

TEST(CommandArgs, DryRunOptionsKeepToolDiametersAndIgnoreAnOddZoneDiameter) {
  // The diameter is given as the text "3", which arg_optional_number would refuse; here the
  // options are still read and only that field is left empty.
  auto options = arg_job_check_options(tree(R"({"tools": [{"number": 2, "diameter": 3.175, "name": "x"}],
      "executed": "G0 X0", "material_top": 1.5, "zone_tool_diameter": "3"})"));
  ASSERT_TRUE(options);
  // The count is asserted first because tools[0] below needs an entry to exist.
  ASSERT_EQ(options->tools.size(), 1u);
  EXPECT_EQ(options->tools[0].number, 2u);
  EXPECT_EQ(options->tools[0].diameter, 3.175);
  EXPECT_EQ(options->executed, "G0 X0");
  EXPECT_EQ(options->material_top, 1.5);
  EXPECT_FALSE(options->project_zones);
  EXPECT_FALSE(options->zone_tool_diameter);
  // Zero and negative diameters are numbers but not usable ones, so they are dropped in the same
  // way as the text above.
  for (std::string_view odd : {R"({"zone_tool_diameter": 0})", R"({"zone_tool_diameter": -1})"}) {
    EXPECT_FALSE(arg_job_check_options(tree(odd))->zone_tool_diameter) << odd;
  }
  // A lone zone_tool_diameter is enough for a result, so tools, executed and material_top may be
  // absent.
  EXPECT_EQ(arg_job_check_options(tree(R"({"zone_tool_diameter": 6})"))->zone_tool_diameter, 6.0);
}

}  // namespace
}  // namespace vemro::vue
