/*
 * Checks how JSON becomes profile records, covering accepted forms, defaults for absent keys and
 * the exact wording of errors. Most cases go straight from text to a record; others first build a
 * value tree and read from that, and the two roads differ on repeated keys, which a tree has
 * already merged. Each reader is described by a kind object such as the profile record or the
 * connection part, which the helpers below take as a parameter. Defaults include macro names in
 * the current language, so tests comparing whole profiles fix the language first.
 */
#include "profiles/profile_reader.hpp"

#include <gtest/gtest.h>

#include "json/value.hpp"
#include "support/language_scope.hpp"

namespace vemro::profiles {
namespace {

using vemro::testing::LanguageScope;

// The message of the first error, or "" when the text reads.
template <class K>
std::string text_error(std::string_view text, const K& kind) {
  // Compares the bare message; the place in the text is added by the error's text(), which
  // TextErrorsArePlaced checks separately.
  auto r = json::read_text(text, kind);
  return r ? "" : r.error().message;
}

// The same through a parsed value tree.
template <class K>
std::string value_error(std::string_view text, const K& kind) {
  auto tree = json::parse_value(text);
  // The prefix keeps malformed JSON apart from a refusal by the record reader, so a typing slip in
  // a test's text cannot pass for the expected error.
  if (!tree) return "parse: " + tree.error().message;
  auto r = json::read_value(*tree, kind);
  return r ? "" : r.error().message;
}

// Reads a text that is expected to be valid. On failure it records the error with its place and
// returns the kind's blank value, so the calling test goes on with its other checks instead of
// dereferencing an empty result.
template <class K>
typename K::value_type read_ok(std::string_view text, const K& kind) {
  auto r = json::read_text(text, kind);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().text());
  return r ? *r : kind.make();
}

struct Case {
  std::string_view json;
  std::string_view error;  // "" when it reads
};

// The order of the names is part of the expected message, so a firmware added or moved in the
// reader's list must be changed here too.
constexpr std::string_view kFirmwareList =
    "one of `grbl`, `grbl_m3`, `grbl_hal`, `grbl_stm`, `fluid_nc`, `smoothieware`, `marlin`, `duet_rrf`, "
    "`linux_cnc`, `mach3`, `mach4`, `uccnc`, `masso`, `centroid`, `generic`";

// Fixes the message for each way a profile can be refused. Unknown keys are not among them: "Name"
// and "format" pass whatever they hold, as keys are matched by exact case.
TEST(ProfileReader, ProfileErrors) {
  const std::string grbl_caps = "unknown variant `GRBL`, expected " + std::string(kFirmwareList);
  // Null is refused where a field is not optional, even though leaving out the same key would give
  // its default. Errors in nested blocks and lists come out with the inner message alone. In the
  // keep_out row the two empty zones are accepted and the third fails, because a shape that is
  // given must name its kind.
  const Case kCases[] = {
      {"{}", ""},
      {"[]", ""},
      {R"({"Name": "x", "format": [1, {"x": null}]})", ""},
      {R"({"firmware": "GRBL"})", grbl_caps},
      {R"({"units": "mm"})", "unknown variant `mm`, expected `millimeters` or `inches`"},
      {R"({"name": "a", "name": "b"})", "duplicate field `name`"},
      {R"({"s_max": "12000"})", "invalid type: string \"12000\", expected f64"},
      {R"({"s_max": null})", "invalid type: null, expected f64"},
      {R"({"jog_enabled": 1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"work_area": [300, 200]})", "invalid length 2, expected an array of length 3"},
      {R"({"probe": null})", "invalid type: null, expected struct ProbeBlock"},
      {R"({"accessories": null})", "invalid type: null, expected struct Accessories"},
      {R"({"connection": null})", "invalid type: null, expected internally tagged enum Connection"},
      {R"({"connection": "serial"})", "invalid type: string \"serial\", expected internally tagged enum Connection"},
      {R"({"macros": [{"name": "x"}]})", "missing field `commands`"},
      {R"({"macros": [["x"]]})", "invalid length 1, expected struct Macro with 3 elements"},
      {R"({"positions": [{"name": "p", "x": 1}]})", "missing field `y`"},
      {R"({"keep_out": [{}, {}, {"shape": {"x": 1}}]})", "missing field `kind`"},
      {R"({"job_checklist": ["a", 2]})", "invalid type: integer `2`, expected a string"},
      {R"({"tool_setter": {"compensation": "Shift_work_zero"}})",
       "unknown variant `Shift_work_zero`, expected `shift_work_zero` or `dynamic_offset`"},
      {R"({"tool_setter": {"compensation": "shift-work-zero"}})",
       "unknown variant `shift-work-zero`, expected `shift_work_zero` or `dynamic_offset`"},
      {R"({"post": {"dwell_units": "ms"}})",
       "unknown variant `ms`, expected one of `p_seconds`, `p_milliseconds`, `s_seconds`"},
      {R"({"post": {"escape_char": ""}})", "invalid value: string \"\", expected a character"},
      {R"({"post": {"escape_char": "%%"}})", "invalid value: string \"%%\", expected a character"},
      {R"({"post": {"escape_char": 37}})", "invalid type: integer `37`, expected a character"},
      {R"({"post": {"verbose": null}})", "invalid type: null, expected a boolean"},
      {R"({"accessories": {"vacuum_on": null}})", "invalid type: null, expected a string"},
      {R"({"accessories": {"custom_gcode": {"a": 1}}})", "invalid type: integer `1`, expected a string"},
      {R"({"accessories": {"custom_gcode": null}})", "invalid type: null, expected a map"},
      {R"({"simulation": {"junction_deviation": "x"}})", "invalid type: string \"x\", expected f64"},
      {"5", "invalid type: integer `5`, expected struct DeviceProfile"},
      {"null", "invalid type: null, expected struct DeviceProfile"},
  };
  for (const Case& c : kCases) EXPECT_EQ(text_error(c.json, profile_record()), c.error) << c.json;
}

// Leaving out a key must give the same profile as DeviceProfile::defaults(). The empty array
// counts as a profile with no field given, just like the empty object.
TEST(ProfileReader, AbsentKeysTakeTheGrblDefault) {
  // Both sides of the comparisons hold macro names taken from the current language, so it is fixed
  // before either is built.
  LanguageScope english("en");
  EXPECT_EQ(read_ok("{}", profile_record()), DeviceProfile::defaults());
  EXPECT_EQ(read_ok("[]", profile_record()), DeviceProfile::defaults());

  // Only `firmware` changes: the defaults are GRBL's, not Marlin's.
  DeviceProfile marlin = read_ok(R"({"firmware": "marlin"})", profile_record());
  DeviceProfile expected = DeviceProfile::defaults();
  expected.firmware = Firmware::marlin;
  EXPECT_EQ(marlin, expected);

  // Macro names follow the language at reading time.
  LanguageScope french("fr");
  EXPECT_EQ(read_ok("{}", profile_record()).macros[0].name, "Haut de la course");
}

TEST(ProfileReader, ProfileValues) {
  // Gathers the less obvious accepted forms. Null clears optional fields such as spindle_rpm_max
  // and tool_setter, and an enum value may be written as an object with a null inside, as in
  // {"m6": null}. The custom_gcode map lets a repeated key replace the earlier one, unlike a
  // repeated field of a record, which is an error.
  const DeviceProfile p = read_ok(R"({
      "name": "Shop", "Name": "ignored", "s_max": 24000, "spindle_rpm_max": null,
      "tool_change": {"m6": null}, "units": {"inches": null}, "mystery": {"deep": [1, 2]},
      "work_area": [400, 300.5, 80], "tool_setter": null, "auto_home": true,
      "accessories": {"has_vacuum": true, "custom_gcode": {"b": "G0 Z5", "a": "G0", "b": "G0 Z10"}},
      "post": {"escape_char": "é", "comment_chars": "semicolon"},
      "job_checklist": ["clamp", "tool"]})",
                                  profile_record());
  EXPECT_EQ(p.name, "Shop");
  EXPECT_EQ(p.s_max, 24000.0);
  EXPECT_EQ(p.spindle_rpm_max, std::nullopt);
  EXPECT_EQ(p.tool_change, ToolChange::m6);
  EXPECT_EQ(p.units, DeviceUnits::inches);
  EXPECT_EQ(p.work_area, (std::array<double, 3>{400, 300.5, 80}));
  EXPECT_EQ(p.tool_setter, std::nullopt);
  EXPECT_TRUE(p.auto_home);
  Accessories accessories;
  accessories.has_vacuum = true;
  accessories.custom_gcode = {{"a", "G0"}, {"b", "G0 Z10"}};  // the later b wins
  EXPECT_EQ(p.accessories, accessories);
  // The escape character is one code point, not one byte: "é" takes two bytes in UTF-8 and is
  // still accepted.
  EXPECT_EQ(p.post.escape_char, U'é');
  EXPECT_EQ(p.post.comment_chars, CommentChars::semicolon);
  EXPECT_EQ(p.job_checklist, (std::vector<std::string>{"clamp", "tool"}));

  // The array form: fields in declaration order, the rest defaulted.
  const DeviceProfile short_array = read_ok(R"(["id-1", "Named"])", profile_record());
  EXPECT_EQ(short_array.id, "id-1");
  EXPECT_EQ(short_array.name, "Named");
  EXPECT_EQ(short_array.connection, DeviceProfile::defaults().connection);
  // Builds an array of 32 elements, "a" followed by 31 nulls. Both roads must refuse it; the
  // message is left open, as only the failure matters here.
  std::string long_array = "[\"a\"";
  for (int i = 1; i < 32; ++i) long_array += ", null";
  EXPECT_NE(text_error(long_array + "]", profile_record()), "");
  EXPECT_NE(value_error(long_array + "]", profile_record()), "");
}

TEST(ProfileReader, ProbeBlockOfAProfile) {
  // No key: the profile's Z plate. An empty object: the block's own defaults.
  EXPECT_EQ(read_ok("{}", profile_record()).probe, DeviceProfile::z_plate());
  // An empty object is not the same as no key: once the block is present, its missing fields come
  // from ProbeBlock, not from the profile's Z plate.
  EXPECT_EQ(read_ok(R"({"probe": {}})", profile_record()).probe, ProbeBlock{});
  ProbeBlock fast;
  fast.fast_feed = 300;
  EXPECT_EQ(read_ok(R"({"probe": {"fast_feed": 300}})", profile_record()).probe, fast);
  ProbeBlock pair;
  pair.offset = {1, 2, 3};
  pair.search = {4, 5, 6};
  // Two elements fill offset and search, the first two fields in declaration order; the feeds keep
  // their defaults.
  EXPECT_EQ(read_ok(R"([[1, 2, 3], [4, 5, 6]])", probe_block_record()), pair);
  EXPECT_EQ(read_ok(R"({"approach_feed": 500})", probe_block_record()).approach_feed, 500.0);

  // The block is read on its own here, so the messages must be the same as when it sits inside a
  // profile.
  const Case kCases[] = {
      {R"({"offset": [1, 2]})", "invalid length 2, expected an array of length 3"},
      {R"({"approach_feed": null})", "invalid type: null, expected f64"},
      {"true", "invalid type: boolean `true`, expected struct ProbeBlock"},
  };
  for (const Case& c : kCases) EXPECT_EQ(text_error(c.json, probe_block_record()), c.error) << c.json;
}

// Covers the smaller records on their own. Tool setter and zone have a default for each field, so
// "{}" reads; macros and positions have required fields and refuse it.
TEST(ProfileReader, ToolSetterZoneMacroPosition) {
  EXPECT_EQ(read_ok("{}", tool_setter_record()), ToolSetter{});
  EXPECT_EQ(read_ok("{}", keep_out_zone_record()), KeepOutZone{});
  // A null top means no top at all, which is a valid state of a zone, while a null margin is
  // refused further down.
  const KeepOutZone zone = read_ok(R"({"top": null, "top_reference": 4, "enabled": false})", keep_out_zone_record());
  EXPECT_EQ(zone.top, std::nullopt);
  EXPECT_EQ(zone.top_reference, 4.0);
  EXPECT_FALSE(zone.enabled);

  const Macro m = read_ok(R"({"name": "n", "commands": "G0", "shortcut": null})", macro_record());
  EXPECT_EQ(m, (Macro{"n", "G0", std::nullopt}));
  // The array form may stop early if the fields left out are optional: two of three elements
  // suffice for a macro, whose shortcut then stays empty.
  EXPECT_EQ(read_ok(R"(["n", "G0"])", macro_record()), (Macro{"n", "G0", std::nullopt}));
  EXPECT_EQ(read_ok(R"({"name": "p", "x": 1, "y": 2})", saved_position_record()),
            (SavedPosition{"p", 1, 2, std::nullopt}));
  EXPECT_EQ(read_ok(R"(["p", 1, 2])", saved_position_record()), (SavedPosition{"p", 1, 2, std::nullopt}));

  const Case kZones[] = {
      {R"({"margin": null})", "invalid type: null, expected f64"},
  };
  for (const Case& c : kZones) EXPECT_EQ(text_error(c.json, keep_out_zone_record()), c.error) << c.json;
  // Missing fields are reported one at a time in declaration order, so "{}" names `name` and says
  // nothing of `commands`.
  const Case kMacros[] = {
      {R"({"commands": "G0"})", "missing field `name`"},
      {R"({})", "missing field `name`"},
      {R"({"name": "n"})", "missing field `commands`"},
  };
  for (const Case& c : kMacros) EXPECT_EQ(text_error(c.json, macro_record()), c.error) << c.json;
  // An array cut before a required field reports its length, where the object form names the
  // missing field.
  const Case kPositions[] = {
      {R"({"name": "p", "x": 1})", "missing field `y`"},
      {R"(["p", 1])", "invalid length 2, expected struct SavedPosition with 4 elements"},
  };
  for (const Case& c : kPositions) EXPECT_EQ(text_error(c.json, saved_position_record()), c.error) << c.json;
}

// A connection is an object whose "type" decides which other fields apply. The same key can differ
// between variants: "port" is an optional string for serial and a 16-bit number for tcp, so its
// value can be judged only once the type is known.
TEST(ProfileReader, Connections) {
  using C = Connection;
  struct Good {
    std::string_view json;
    Connection expected;
  };
  // The type may come last, after the fields it governs. Fields the chosen variant does not have
  // are ignored without looking at their type, so "none" accepts a "baud" of "x". In the array
  // form the type comes first and the variant's fields follow in order.
  const Good kGood[] = {
      {R"({"type": "serial", "baud": 115200, "dtr": true, "hardware_flow": false})",
       {C::Serial{std::nullopt, 115200, true, false}}},
      {R"({"type": "serial", "port": null, "baud": 115200, "dtr": true, "hardware_flow": false})",
       {C::Serial{std::nullopt, 115200, true, false}}},
      {R"({"port": "COM3", "baud": 9600, "dtr": false, "hardware_flow": true, "host": "x", "type": "serial"})",
       {C::Serial{"COM3", 9600, false, true}}},
      {R"({"type": "none", "port": "x", "baud": "x"})", {C::None{}}},
      {R"(["none"])", {C::None{}}},
      {R"({"port": 23, "host": "a", "type": "tcp"})", {C::Tcp{"a", 23}}},
      {R"({"type": "tcp", "host": "a", "port": 65535})", {C::Tcp{"a", 65535}}},
      {R"(["tcp", "h", 23])", {C::Tcp{"h", 23}}},
      {R"(["serial", null, 115200, true, false])", {C::Serial{std::nullopt, 115200, true, false}}},
      {R"({"type": "http", "host": "duet", "password": "pw"})", {C::Http{"duet", Secret("pw")}}},
      {R"({"type": "websocket", "host": "fluid", "port": 81})", {C::WebSocket{"fluid", 81}}},
  };
  for (const Good& g : kGood) EXPECT_EQ(read_ok(g.json, connection_part()), g.expected) << g.json;

  // Numbers must fit their field: 65535 is the last valid port and 65536 is refused, as is
  // 4294967296 for a 32-bit baud. A whole number written with a point, such as 23.0, is refused as
  // well. Lengths in the array messages leave out the type: ["serial", null, 115200, true] counts
  // as 3. An optional port in the middle of an array must be written as null, since without it
  // 115200 would be read as the port.
  const Case kBad[] = {
      {R"({"type": "serial", "port": "COM3"})", "missing field `baud`"},
      {R"({"type": "serial", "port": "COM3", "baud": 115200})", "missing field `dtr`"},
      {R"({"type": "serial", "port": "COM3", "baud": 115200, "dtr": true})", "missing field `hardware_flow`"},
      {R"({"type": "serial", "baud": -1, "dtr": true, "hardware_flow": false})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"type": "serial", "baud": 4294967296, "dtr": true, "hardware_flow": false})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type": "serial", "baud": 115200.0, "dtr": true, "hardware_flow": false})",
       "invalid type: floating point `115200.0`, expected u32"},
      {R"({"type": "tcp", "host": "a"})", "missing field `port`"},
      {R"({"type": "tcp", "host": "a", "port": 65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"type": "tcp", "host": "a", "port": 23.0})", "invalid type: floating point `23.0`, expected u16"},
      {R"({"type": "http", "host": "a"})", "missing field `password`"},
      {R"({"type": "http", "password": "a"})", "missing field `host`"},
      {R"({"type": "Serial"})",
       "unknown variant `Serial`, expected one of `none`, `serial`, `tcp`, `http`, `websocket`"},
      {R"({"type": true})", "invalid type: boolean `true`, expected variant identifier"},
      {R"({"type": null})", "invalid type: null, expected variant identifier"},
      {R"({"type": 1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"host": "a", "port": 23})", "missing field `type`"},
      {R"({"type": "tcp", "host": "a", "type": "tcp", "port": 23})", "duplicate field `type`"},
      {R"({"type": "tcp", "host": "a", "host": "b", "port": 23})", "duplicate field `host`"},
      {R"(["serial", 115200, true, false])", "invalid type: integer `115200`, expected a string"},
      {R"(["serial", null, 115200, true])",
       "invalid length 3, expected struct variant Connection::Serial with 4 elements"},
      {R"(["serial", null, 115200, true, false, 1])", "invalid length 5, expected 4 elements in sequence"},
      {R"(["none", 1])", "invalid length 1, expected 0 elements in sequence"},
      {"[]", "missing field `type`"},
  };
  for (const Case& c : kBad) EXPECT_EQ(text_error(c.json, connection_part()), c.error) << c.json;

  // A value tree keeps one "type": the repeated tag is no error there.
  EXPECT_EQ(value_error(R"({"type": "tcp", "host": "a", "type": "tcp", "port": 23})", connection_part()), "");
}

// Shapes follow the same tagged form as connections, with "kind" in place of "type" and accepted
// in any position among the keys.
TEST(ProfileReader, ZoneShapes) {
  using S = ZoneShape;
  const ZoneShape polygon{S::Polygon{{{0, 0}, {1, 0}, {0, 1}}}};
  EXPECT_EQ(read_ok(R"({"kind": "rect", "x": 1, "y": 2, "width": 3, "height": 4})", zone_shape_part()),
            (ZoneShape{S::Rect{1, 2, 3, 4}}));
  EXPECT_EQ(read_ok(R"({"x": 1, "y": 2, "width": 3, "height": 4, "extra": [], "kind": "rect"})", zone_shape_part()),
            (ZoneShape{S::Rect{1, 2, 3, 4}}));
  EXPECT_EQ(read_ok(R"(["circle", 1, 2, 3])", zone_shape_part()), (ZoneShape{S::Circle{1, 2, 3}}));
  EXPECT_EQ(read_ok(R"({"kind": "polygon", "points": [[0, 0], [1, 0], [0, 1]]})", zone_shape_part()), polygon);
  // Reading checks form, not geometry. Two points make no usable polygon, yet they are read as
  // given; ZoneShape::normalize is what refuses them.
  EXPECT_EQ(read_ok(R"({"kind": "polygon", "points": [[0, 0], [1, 1]]})", zone_shape_part()),
            (ZoneShape{S::Polygon{{{0, 0}, {1, 1}}}}));
  EXPECT_EQ(read_ok(R"({"kind": "polygon", "points": []})", zone_shape_part()), (ZoneShape{S::Polygon{}}));

  // A point must have exactly two coordinates, and the message differs by direction: three
  // elements report "expected 2 elements in sequence", one reports "expected an array of length
  // 2". An index for the kind is refused by this reader, unlike the store reader tested below.
  const Case kBad[] = {
      {R"({"x": 1})", "missing field `kind`"},
      {"[]", "missing field `kind`"},
      {R"({"kind": "Rect"})", "unknown variant `Rect`, expected one of `rect`, `circle`, `polygon`"},
      {R"({"kind": "circle", "x": 1, "y": 2})", "missing field `radius`"},
      {R"({"kind": "rect", "x": 1, "x": 2, "y": 2, "width": 3, "height": 4})", "duplicate field `x`"},
      {R"({"kind": "polygon", "points": [[0, 0, 1]]})", "invalid length 3, expected 2 elements in sequence"},
      {R"({"kind": "polygon", "points": [[0]]})", "invalid length 1, expected an array of length 2"},
      {R"({"kind": 2, "points": []})", "invalid type: integer `2`, expected variant identifier"},
      {R"(["rect", 1, 2, 3])", "invalid length 3, expected struct variant ZoneShape::Rect with 4 elements"},
      {"5", "invalid type: integer `5`, expected internally tagged enum ZoneShape"},
  };
  for (const Case& c : kBad) EXPECT_EQ(text_error(c.json, zone_shape_part()), c.error) << c.json;
}

// Store files may give a shape's kind by its index.
TEST(ProfileReader, StoreProfilesTakeShapeKindIndexes) {
  const std::string_view polygon = R"({"keep_out": [{"shape": {"kind": 2, "points": [[0, 0], [1, 0], [0, 1]]}}]})";
  auto tree = json::parse_value(polygon);
  ASSERT_TRUE(tree);
  // The same tree is read by two kinds: the store reader takes 2 as polygon, while the plain
  // profile reader must refuse it.
  auto store = json::read_value(*tree, store_profile_record());
  ASSERT_TRUE(store) << store.error().text();
  EXPECT_TRUE(store->keep_out[0].shape.is<ZoneShape::Polygon>());
  EXPECT_NE(value_error(polygon, profile_record()), "");  // a profile alone takes names only

  // Indexes follow the order of the names: 0 is rect, 1 circle, 2 polygon. Too large an index gets
  // a message with the valid range, while a negative or fractional number is refused as the wrong
  // type. Names and the array form still work in a store file.
  const Case kCases[] = {
      {R"({"keep_out": [{"shape": {"kind": 0, "x": 0, "y": 0, "width": 1, "height": 1}}]})", ""},
      {R"({"keep_out": [{"shape": ["circle", 0, 0, 1]}]})", ""},
      {R"({"keep_out": [{"shape": {"kind": 3}}]})", "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {R"({"keep_out": [{"shape": {"kind": -1}}]})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"keep_out": [{"shape": {"kind": 1.0}}]})",
       "invalid type: floating point `1.0`, expected variant identifier"},
      {R"({"keep_out": [{"shape": {"kind": "Rect"}}]})",
       "unknown variant `Rect`, expected one of `rect`, `circle`, `polygon`"},
  };
  for (const Case& c : kCases) EXPECT_EQ(value_error(c.json, store_profile_record()), c.error) << c.json;
}

// Checks the line and column added to messages when a profile is read from text. Columns count
// from 1, and an empty text gives column 0.
TEST(ProfileReader, TextErrorsArePlaced) {
  // The place is where reading stood when the error was raised, not where the faulty value begins.
  // A duplicate `name` is placed at column 20, the closing quote of the second key. The bad port
  // fills columns 53 to 55, but is reported at the end of its connection object: 56 when another
  // field follows, 57 when the profile ends right after it.
  const Case kCases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{} x", "trailing characters at line 1 column 4"},
      {R"({"name": "a", "name": "b"})", "duplicate field `name` at line 1 column 20"},
      {"null", "invalid type: null, expected struct DeviceProfile at line 1 column 4"},
      {R"({"connection": {"host": "a"}})", "missing field `type` at line 1 column 28"},
      {R"({"connection": {"type": "tcp", "host": "a", "port": "x"}, "name": "X"})",
       "invalid type: string \"x\", expected u16 at line 1 column 56"},
      {R"({"connection": {"type": "tcp", "host": "a", "port": "x"}})",
       "invalid type: string \"x\", expected u16 at line 1 column 57"},
  };
  for (const Case& c : kCases) {
    auto r = profile_from_json_text(c.json);
    EXPECT_EQ(r ? "" : r.error().text(), c.error) << c.json;
  }
  // Blanks and line ends after the profile are accepted; other trailing text is an error, as the
  // "{} x" row shows.
  EXPECT_TRUE(profile_from_json_text("{}  \n"));
}

// Reads profiles from a value tree, where errors carry no column and a repeated name has been
// settled before the reader runs.
TEST(ProfileReader, ValueRoad) {
  // A tree keeps the last of a repeated key.
  auto tree = json::parse_value(R"({"name": "a", "name": "b", "probe": {"fast_feed": 300}})");
  ASSERT_TRUE(tree);
  auto p = profile_from_json_value(*tree);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->name, "b");
  EXPECT_EQ(p->probe.fast_feed, 300.0);
  // The block was given with one field, so the offset comes from ProbeBlock's own default rather
  // than from the profile's Z plate.
  EXPECT_EQ(p->probe.offset, ProbeBlock{}.offset);
  // The object form of a plain enum value accepts null only: {"inches": null} reads as inches,
  // while any payload such as 1 is refused.
  EXPECT_EQ(value_error(R"({"units": {"inches": 1}})", profile_record()), "invalid type: integer `1`, expected unit");
  EXPECT_EQ(value_error(R"({"firmware": "GRBL"})", profile_record()),
            "unknown variant `GRBL`, expected " + std::string(kFirmwareList));
}

}  // namespace
}  // namespace vemro::profiles
