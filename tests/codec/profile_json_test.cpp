/*
 * Checks the two written forms of a machine profile, the indented machine file and the compact API
 * text, and the readers that take them back. Tests build profiles from firmware defaults, change a
 * few fields and compare exact text, so key order, spacing, number form and omitted keys are all
 * part of the contract. Reading is checked along two roads with different strictness: a PUT body
 * reports positions and refuses out-of-range numbers, while a machine file gives one of two short
 * errors and may also be a store of several machines. The round trips at the end join writers and
 * readers over the catalogue, the firmware defaults and a fully filled profile.
 */
#include "codec/profile_json.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/value.hpp"
#include "profiles/catalogue.hpp"
#include "profiles/profile_reader.hpp"
#include "support/language_scope.hpp"

namespace vemro::codec {
namespace {

using profiles::Connection;
using profiles::DeviceProfile;
using profiles::Firmware;
using profiles::KeepOutZone;
using profiles::ZoneShape;
using vemro::testing::LanguageScope;

DeviceProfile grbl() { return DeviceProfile::for_firmware(Firmware::grbl); }

// Members other than the shape keep their defaults, which the fragments in NestedParts rely on:
// margin 1.0, enabled true and no top.
KeepOutZone zone(ZoneShape::Kind shape) {
  KeepOutZone z;
  z.shape = ZoneShape{std::move(shape)};
  return z;
}

// Goes through the value tree and then the compact writer, so a failure in these checks can come
// from either step.
std::string api_text(const DeviceProfile& profile) { return json::to_compact(api_value(profile)); }

// The keys of the profile object of a pretty text, in order.
std::vector<std::string> top_level_keys(std::string_view text) {
  std::vector<std::string> keys;
  std::size_t at = 0;
  // The four characters matched are a newline, two spaces and a quote. Nested keys are indented by
  // four spaces or more, so a third space stands where the quote would be and they don't match.
  // Newlines inside strings are written escaped, so a value can't fake a key either.
  while ((at = text.find("\n  \"", at)) != std::string_view::npos) {
    // Steps over the match to the first letter of the key. For "\n  \"id\"" that lands on the i,
    // and the next quote ends the key after two characters.
    at += 4;
    keys.emplace_back(text.substr(at, text.find('"', at) - at));
  }
  return keys;
}

TEST(MachineFileText, DefaultProfileLayoutAndOmissions) {
  // Error texts and the expected strings here depend on the current language, so the test pins it
  // before any text is made.
  LanguageScope english("en");
  const std::string text = machine_file_text(grbl());
  // Compared as one prefix, so a changed indent, a reordered key or a whole number written without
  // ".0" fails here. The unset port is written as null and not left out.
  EXPECT_TRUE(
      text.starts_with("{\n"
                       "  \"id\": \"\",\n"
                       "  \"name\": \"GRBL\",\n"
                       "  \"firmware\": \"grbl\",\n"
                       "  \"connection\": {\n"
                       "    \"type\": \"serial\",\n"
                       "    \"port\": null,\n"
                       "    \"baud\": 115200,\n"
                       "    \"dtr\": true,\n"
                       "    \"hardware_flow\": false\n"
                       "  },\n"
                       "  \"units\": \"millimeters\",\n"
                       "  \"work_area\": [\n"
                       "    300.0,\n"
                       "    300.0,\n"
                       "    50.0\n"
                       "  ],\n"
                       "  \"machine_zero\": \"front_left\",\n"))
      << text;
  EXPECT_TRUE(text.ends_with("\n    }\n  ]\n}")) << text;  // the macros close it
  // Keys in written order, 23 of the 31 fields. The other eight, such as post, tool_setter,
  // keep_out and auto_home, are absent because a default GRBL profile leaves them unset or at
  // their default. A new field that is written by default has to be added here at its place.
  const std::vector<std::string> keys = {"id",
                                         "name",
                                         "firmware",
                                         "connection",
                                         "units",
                                         "work_area",
                                         "machine_zero",
                                         "ignore_zero_detection",
                                         "negative_machine_space",
                                         "jog_enabled",
                                         "status_polling",
                                         "s_max",
                                         "transfer_mode",
                                         "file_extension",
                                         "manual_spindle",
                                         "spindle_warmup",
                                         "tool_change",
                                         "max_rate",
                                         "acceleration",
                                         "probe",
                                         "accessories",
                                         "simulation",
                                         "macros"};
  EXPECT_EQ(top_level_keys(text), keys);
  // The brace follows directly after commands: a macro has a third member, filled with "Ctrl+P" in
  // rich_profile, and it is left out when unset.
  EXPECT_NE(text.find("\"name\": \"Top of travel\",\n      \"commands\": \"G21 G53 G0 Z-1\"\n    }"),
            std::string::npos);
}

TEST(ApiValue, KeysSortedAtEveryLevel) {
  const std::string text = api_text(grbl());
  // Two levels show in this prefix: acceleration comes before accessories, and inside accessories
  // coolant_off comes before coolant_on.
  EXPECT_TRUE(
      text.starts_with(R"({"acceleration":[50.0,50.0,50.0],"accessories":{"coolant_off":"M9","coolant_on":"M8",)"))
      << text;
  // In the machine file type leads this object; here sorting moves it to the end, after port. The
  // null port is kept in both.
  EXPECT_NE(text.find(R"("connection":{"baud":115200,"dtr":true,"hardware_flow":false,"port":null,)"
                      R"("type":"serial"})"),
            std::string::npos)
      << text;
  // The same keys as the machine file, and the same omissions.
  std::vector<std::string> keys;
  const json::Value tree = api_value(grbl());
  for (const auto& [key, value] : tree.items()) keys.push_back(key);
  std::vector<std::string> file_keys = top_level_keys(machine_file_text(grbl()));
  // Only the file's keys are sorted before the comparison. The tree's keys are taken as they come,
  // so equality proves both that the two sets match and that the tree iterates in sorted order.
  std::ranges::sort(file_keys);
  EXPECT_EQ(keys, file_keys);
}

TEST(ProfileWriters, NumberAndStringTextInBothOutputs) {
  struct Case {
    double value;
    std::string_view text;
  };
  // Both outputs share the JSON writer's number text; these are the ones
  // a profile must show, in a field and inside an array.
  const Case kCases[] = {
      {300, "300.0"},     {0.00001, "0.00001"},
      {0.000001, "1e-6"}, {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},    {0.1 + 0.2, "0.30000000000000004"},
      {-0.0, "-0.0"},     {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const Case& c : kCases) {
    DeviceProfile p = grbl();
    p.s_max = c.value;
    // The value goes first in the array so that the search can tie it to the opening bracket; 1
    // and 2 just fill the remaining axes.
    p.work_area = {c.value, 1, 2};
    const std::string file = machine_file_text(p);
    const std::string api = api_text(p);
    // The comma and newline belong to the needle: without them "300.0" would also match a longer
    // number such as 300.05.
    EXPECT_NE(file.find("\"s_max\": " + std::string(c.text) + ",\n"), std::string::npos) << c.text;
    EXPECT_NE(file.find("\"work_area\": [\n    " + std::string(c.text) + ",\n"), std::string::npos) << c.text;
    EXPECT_NE(api.find("\"s_max\":" + std::string(c.text) + ","), std::string::npos) << c.text;
    EXPECT_NE(api.find("\"work_area\":[" + std::string(c.text) + ",1.0,2.0]"), std::string::npos) << c.text;
  }

  DeviceProfile p = grbl();
  // The literal is split after \x01 because f is a hex digit: written together, \x01f would be the
  // single character 0x1F and not 0x01 followed by an f.
  p.name = std::string("a\"b\\c\nd\te\x01") + "f é/";
  const std::string escaped = R"("a\"b\\c\nd\te\u0001f é/")";
  EXPECT_NE(machine_file_text(p).find("\"name\": " + escaped), std::string::npos);
  EXPECT_NE(api_text(p).find("\"name\":" + escaped), std::string::npos);
}

// Nested parts in the machine file: tag first, keys in declaration order,
// optional keys left out or written null as the form says.
TEST(MachineFileText, NestedParts) {
  DeviceProfile p = grbl();
  // A default tool setter with just the position changed, so the other numbers in the expected
  // text are its defaults. Its unset z_lift is written as null, whereas the unset top of a
  // keep-out zone below is left out: the two optionals follow different rules.
  p.tool_setter = profiles::ToolSetter{};
  p.tool_setter->position = {10, 20};
  p.keep_out = {KeepOutZone{}};
  std::string text = machine_file_text(p);
  EXPECT_NE(text.find("  \"tool_setter\": {\n"
                      "    \"position\": [\n"
                      "      10.0,\n"
                      "      20.0\n"
                      "    ],\n"
                      "    \"search_z\": 40.0,\n"
                      "    \"z_lift\": null,\n"
                      "    \"approach_feed\": 1000.0,\n"
                      "    \"fast_feed\": 150.0,\n"
                      "    \"precise_feed\": 25.0,\n"
                      "    \"precise_distance\": 3.5,\n"
                      "    \"backoff\": 1.5,\n"
                      "    \"compensation\": \"shift_work_zero\",\n"
                      "    \"measure_in_job\": false\n"
                      "  },\n"),
            std::string::npos)
      << text;
  // Keep-out zones follow the macros, and with notes, checklist and auto_home unset they end the
  // file. The default zone is a 50 by 50 rectangle at the origin.
  EXPECT_TRUE(
      text.ends_with("  \"keep_out\": [\n"
                     "    {\n"
                     "      \"name\": \"\",\n"
                     "      \"shape\": {\n"
                     "        \"kind\": \"rect\",\n"
                     "        \"x\": 0.0,\n"
                     "        \"y\": 0.0,\n"
                     "        \"width\": 50.0,\n"
                     "        \"height\": 50.0\n"
                     "      },\n"
                     "      \"margin\": 1.0,\n"
                     "      \"enabled\": true\n"
                     "    }\n"
                     "  ]\n"
                     "}"))
      << text;

  p = grbl();
  // A connection without settings still writes its object, holding nothing but the type tag.
  p.connection = Connection{Connection::None{}};
  // The polygon has no points on purpose: an empty list must be written as [] on one line, not
  // spread over two.
  p.keep_out = {zone(ZoneShape::Circle{1, 2, 3}), zone(ZoneShape::Polygon{})};
  // When set, top appears between shape and margin, but top_reference comes after enabled, as the
  // circle fragment shows.
  p.keep_out[0].top = 12.5;
  p.keep_out[0].top_reference = -3;
  // Given as b then a, and expected as a then b: the file lists these entries by key, not in the
  // order they were added.
  p.accessories.custom_gcode = {{"b", "M8"}, {"a", "M7"}};
  p.job_checklist = {"clamp", "tool"};
  // The expected post object holds verbose alone, so its members that stay at their default are
  // omitted.
  p.post.verbose = true;
  p.notes = "n";
  p.auto_home = true;
  text = machine_file_text(p);
  const std::string_view kFragments[] = {
      "  \"connection\": {\n    \"type\": \"none\"\n  },\n",
      "\"shape\": {\n        \"kind\": \"circle\",\n        \"x\": 1.0,\n        \"y\": 2.0,\n"
      "        \"radius\": 3.0\n      },\n      \"top\": 12.5,\n      \"margin\": 1.0,\n"
      "      \"enabled\": true,\n      \"top_reference\": -3.0\n    },",
      "\"kind\": \"polygon\",\n        \"points\": []\n",
      "\"custom_gcode\": {\n      \"a\": \"M7\",\n      \"b\": \"M8\"\n    }\n",
      "  \"post\": {\n    \"verbose\": true\n  },\n",
      "  \"job_checklist\": [\n    \"clamp\",\n    \"tool\"\n  ],\n  \"auto_home\": true\n}",
  };
  // Each fragment is searched for separately, which leaves the parts of the file between them
  // unchecked. On failure the whole text is printed next to the missing fragment.
  for (std::string_view fragment : kFragments) {
    EXPECT_NE(text.find(fragment), std::string::npos) << fragment << "\nin\n" << text;
  }
  EXPECT_NE(api_text(p).find(R"("connection":{"type":"none"})"), std::string::npos);
}

// The Duet board's password is kept in the machine file only.
TEST(ProfileWriters, BoardPasswordOnlyInTheMachineFile) {
  DeviceProfile p = DeviceProfile::for_firmware(Firmware::duet_rrf);
  p.connection = Connection{Connection::Http{"duet.local", profiles::Secret("s3cret")}};
  EXPECT_NE(machine_file_text(p).find("\"password\": \"s3cret\""), std::string::npos);
  const std::string api = api_text(p);
  // Searching for the bare secret catches a leak anywhere in the text, not just under its own key.
  EXPECT_EQ(api.find("s3cret"), std::string::npos);
  // The password key stays, with an empty value. Dropping it would break the return trip, because
  // the reader refuses an http connection without it as a missing field.
  EXPECT_NE(api.find(R"("connection":{"host":"duet.local","password":"","type":"http"})"), std::string::npos) << api;
}

// An empty password in a sent profile means "unchanged", since the API shows it empty. The stored
// one is put back only if the host is the same; a password that was typed in wins.
TEST(ProfileWriters, KeepStoredPassword) {
  auto duet = [](std::string host, std::string password) {
    DeviceProfile p = DeviceProfile::for_firmware(Firmware::duet_rrf);
    p.connection = Connection{Connection::Http{std::move(host), profiles::Secret(std::move(password))}};
    return p;
  };
  struct Case {
    DeviceProfile sent;
    DeviceProfile stored;
    std::string_view password;  // the one kept
  };
  // In order: same host and empty, so "s3cret" is restored; same host with a new password, so
  // "new" stays; another host, so the password stored for "duet" doesn't follow it; and a stored
  // profile that has no HTTP connection to take one from.
  const Case kCases[] = {
      {duet("duet", ""), duet("duet", "s3cret"), "s3cret"},
      {duet("duet", "new"), duet("duet", "s3cret"), "new"},
      {duet("other", ""), duet("duet", "s3cret"), ""},
      {duet("duet", ""), grbl(), ""},
  };
  for (const Case& c : kCases) {
    const DeviceProfile kept = keep_stored_password(c.sent, c.stored);
    // The pointer is used unchecked, which holds because every row sends a profile with an HTTP
    // connection and the call must keep that kind.
    EXPECT_EQ(kept.connection.as<Connection::Http>()->password.reveal(), c.password);
  }
  // With no HTTP connection in the sent profile there is nowhere to put a password, so it must
  // come back unchanged.
  EXPECT_EQ(keep_stored_password(grbl(), duet("duet", "s3cret")), grbl());
}

TEST(PutBody, RefusalsWithTheirPositions) {
  LanguageScope english("en");
  // Opens two objects and stops where the value of x should begin, so a nested array starts at the
  // third level. The matching "}}" is added by the users of the prefix.
  const std::string nest_prefix = R"({"connection": {"type": "none", "x": )";
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    std::string body;
    std::string error;
  };
  // Columns count from 1 and name the last character read. The duplicate name is reported at 20,
  // the closing quote of the second key; the missing commands at 23, the brace that closes the
  // macro; 1e400 at 15, its last digit. An empty body has read nothing, hence column 0.
  const Case kCases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"null", "invalid type: null, expected struct DeviceProfile at line 1 column 4"},
      {R"({"name": "a", "name": "b"})", "duplicate field `name` at line 1 column 20"},
      {R"({"units": "inch"})", "unknown variant `inch`, expected `millimeters` or `inches` at line 1 column 16"},
      {R"({"firmware": "GRBL"})",
       "unknown variant `GRBL`, expected one of `grbl`, `grbl_m3`, `grbl_hal`, `grbl_stm`, "
       "`fluid_nc`, "
       "`smoothieware`, `marlin`, `duet_rrf`, `linux_cnc`, `mach3`, `mach4`, `uccnc`, `masso`, "
       "`centroid`, `generic` at line 1 column 19"},
      {R"({"macros":[{"name":"x"}]})", "missing field `commands` at line 1 column 23"},
      {R"({"s_max": 1e400})", "number out of range at line 1 column 15"},
      {R"({"work_area": [1, -1e400, 3]})", "number out of range at line 1 column 24"},
      {nest_prefix + nested(126) + "}}",
       "recursion limit exceeded at line 1 column " + std::to_string(nest_prefix.size() + 126)},
  };
  for (const Case& c : kCases) {
    auto p = profile_from_put_body(c.body);
    ASSERT_FALSE(p) << c.body;
    EXPECT_EQ(p.error(), "unreadable machine profile: " + c.error) << c.body;
  }
  // The limit lies between these two depths: two objects plus 125 arrays make 127 levels and pass,
  // while 126 arrays make 128 and fail at the innermost opening bracket.
  EXPECT_TRUE(profile_from_put_body(nest_prefix + nested(125) + "}}"));
  // Under an unknown top-level key even 100000 levels are passed over, so the depth limit doesn't
  // apply there, and the name after it must still be read.
  auto skipped = profile_from_put_body(R"({"unknown": )" + nested(100000) + R"(, "name": "X"})");
  ASSERT_TRUE(skipped) << skipped.error();
  EXPECT_EQ(skipped->name, "X");

  // Opened while the English scope still stands, and the newer one decides. The lead-in is
  // translated, but the parser's own message and position stay in English.
  LanguageScope french("fr");
  EXPECT_EQ(profile_from_put_body("{} x").error(),
            "profil de machine illisible : trailing characters at line 1 column 4");
}

// A body that is not one object, or a number that no machine can have, is
// refused whole, naming the key and its range.
TEST(PutBody, RefusesWhatNoMachineCanHave) {
  LanguageScope english("en");
  struct Case {
    std::string body;
    std::string_view error;
  };
  // These bodies are well-formed JSON, so the messages carry no position. Range errors say
  // "invalid" where syntax and type errors say "unreadable", and nested keys are given as a dotted
  // path without a list index, as in positions.z. Some ranges exclude their lower end: a
  // cut_speed_scale of 0 is refused as not above 0.
  const Case kCases[] = {
      {"[]", "unreadable machine profile: a JSON object is expected"},
      {R"( ["id", "Mill"])", "unreadable machine profile: a JSON object is expected"},
      {R"({"work_area": [0, 0, 0]})", "invalid machine profile: work_area must be from 0.001 to 100000 mm"},
      {R"({"work_area": [300, 180, -45]})",
       "invalid machine profile: work_area must be from 0.001 to 100000 mm"},
      {R"({"s_max": -5})", "invalid machine profile: s_max must be from 0 to 100000 rpm"},
      {R"({"spindle_rpm_max": 1e9})", "invalid machine profile: spindle_rpm_max must be from 0 to 100000 rpm"},
      {R"({"spindle_warmup": -1})", "invalid machine profile: spindle_warmup must be from 0 to 10000000 s"},
      {R"({"max_rate": [1000, 0, 600]})",
       "invalid machine profile: max_rate must be from 0.001 to 100000 mm/min"},
      {R"({"acceleration": [50, 50, 1e300]})",
       "invalid machine profile: acceleration must be above 0 and at most 100000 mm/s²"},
      {R"({"simulation": {"cut_speed_scale": 0}})",
       "invalid machine profile: simulation.cut_speed_scale must be above 0 and at most 10000 %"},
      {R"({"probe": {"search": [0, 0, 1e6]}})", "invalid machine profile: probe.search must be at most 100000 mm"},
      {R"({"tool_setter": {"position": [-1e300, 0]}})",
       "invalid machine profile: tool_setter.position must be from -100000 to 100000 mm"},
      {R"({"positions": [{"name": "park", "x": 0, "y": 0, "z": 2e5}]})",
       "invalid machine profile: positions.z must be from -100000 to 100000 mm"},
      {R"({"keep_out": [{"shape": {"kind": "circle", "x": 0, "y": 0, "radius": 1e12}}]})",
       "invalid machine profile: keep_out.shape.radius must be from -100000 to 100000 mm"},
  };
  for (const Case& c : kCases) {
    auto p = profile_from_put_body(c.body);
    ASSERT_FALSE(p) << c.body;
    EXPECT_EQ(p.error(), c.error) << c.body;
  }
  // The bounds themselves, and a machine that sets no spindle speed.
  EXPECT_TRUE(profile_from_put_body(R"({"work_area": [100000, 0.001, 1], "s_max": 0, "spindle_warmup": 0})"));

  // The sentence and the unit are translated, rpm becoming tr/min, while the key s_max stays as it
  // is written in the JSON.
  LanguageScope french("fr");
  EXPECT_EQ(profile_from_put_body(R"({"s_max": -5})").error(),
            "profil de machine invalide : s_max doit être compris entre 0 et 100000 tr/min");
  EXPECT_EQ(profile_from_put_body("[]").error(), "profil de machine illisible : un objet JSON est attendu");
}

TEST(MachineFile, ProfilesAndStoreFiles) {
  LanguageScope english("en");
  // Folds the name of a profile that was read and the text of an error into one string, so a
  // single table can hold both outcomes.
  auto name_of = [](std::string_view bytes) {
    auto p = read_machine_file(bytes);
    return p ? p->name : std::string(machine_file_error_text(p.error()));
  };
  std::string long_array = "[\"a\"";
  // The first element is in place already, so starting at 1 gives 32 elements, one more than a
  // profile has fields.
  for (int i = 1; i < 32; ++i) long_array += ", null";
  long_array += "]";
  struct Case {
    std::string bytes;
    std::string_view name;
  };
  // A machine file is read more leniently than a PUT body: a repeated key takes its last value and
  // an array counts as a profile. In a store, active picks the machine by id, and without it the
  // first one is taken. An empty store has its own error, and a devices list without the format
  // key is not accepted as a store.
  const Case kCases[] = {
      {R"({"name": "a", "name": "b"})", "b"},
      {"[]", "GRBL"},
      {"{\"name\": \"x\"}\n", "x"},
      {"{\"name\": \"x\"}\nx", "unreadable machine file"},
      {"", "unreadable machine file"},
      {R"({"s_max": 1e400})", "unreadable machine file"},
      {R"({"s_max": "1"})", "unreadable machine file"},
      {long_array, "unreadable machine file"},
      {R"({"format": "vemro-machines", "format_version": 1, "active": "b",
           "devices": [{"id": "a", "name": "A"}, {"id": "b", "name": "B"}]})",
       "B"},
      {R"({"format": "vemro-machines", "format_version": 1,
           "devices": [{"id": "a", "name": "A"}, {"id": "b", "name": "B"}]})",
       "A"},
      {R"({"format": "vemro-machines", "format_version": 1, "devices": []})", "machine file without a machine"},
      {R"({"devices": [{"name": "A"}]})", "unreadable machine file"},
  };
  for (const Case& c : kCases) EXPECT_EQ(name_of(c.bytes), c.name) << c.bytes;
  // The table compares just the name; here the whole profile must equal the GRBL defaults.
  EXPECT_EQ(*read_machine_file("[]"), grbl());

  LanguageScope french("fr");
  EXPECT_EQ(machine_file_error_text(MachineFileError::unreadable), "fichier de machine illisible");
  EXPECT_EQ(machine_file_error_text(MachineFileError::without_machine), "fichier de machine sans machine");
}

// A profile with every optional part set, so that a round trip sees them all.
DeviceProfile rich_profile() {
  // Starts from the Duet defaults and moves the fields away from them, for instance a disabled
  // zone and a different length compensation. A writer or reader that drops such a field would
  // then restore the default and fail the comparison.
  DeviceProfile p = DeviceProfile::for_firmware(Firmware::duet_rrf);
  p.id = "atelier";
  p.connection = Connection{Connection::Http{"duet.local", profiles::Secret("s3cret")}};
  p.spindle_rpm_max = 24000;
  // Filled by position, so the values must follow the declaration order of the members. Swapping
  // two of the four flags in the struct would go unnoticed here, as they are all true.
  p.post = {profiles::DwellUnits::s_seconds, profiles::CommentChars::semicolon, U'é', true, true, true, true};
  p.tool_setter = profiles::ToolSetter{};
  p.tool_setter->z_lift = -2;
  p.tool_setter->compensation = profiles::LengthCompensation::dynamic_offset;
  p.accessories.custom_gcode = {{"dust", "M7\nM8"}};
  // One position without z and one with it, to cover both states of the optional.
  p.positions = {{"park", 1, 2, std::nullopt}, {"change", -3, 4.5, -10}};
  // Appended to the firmware's own macros rather than replacing them, and the one macro here given
  // a third member.
  p.macros.push_back({"probe", "G38.2 Z-10 F100", "Ctrl+P"});
  p.keep_out = {zone(ZoneShape::Polygon{{{0, 0}, {1, 0}, {0, 1}}}), zone(ZoneShape::Circle{1, 2, 3})};
  p.keep_out[0].top = 5;
  p.keep_out[1].name = "c";
  p.keep_out[1].enabled = false;
  p.notes = "notes";
  p.job_checklist = {"a", "b"};
  p.auto_home = true;
  return p;
}

// Every catalogue profile, every firmware's defaults, the built-in 3018 and
// one with every optional part come back equal through each writer and the
// reader that matches it: a PUT takes back whatever GET shows.
TEST(ProfileRoundTrips, CatalogueThroughEveryRoad) {
  LanguageScope english("en");
  auto entries = catalogue::parse(catalogue::builtin_text());
  ASSERT_TRUE(entries) << entries.error();
  std::vector<DeviceProfile> profiles;
  for (const auto& entry : *entries) profiles.push_back(entry.to_profile());
  // Counts through the enumerators by number, which needs them to run from 0 without gaps and
  // generic to be the last. A firmware declared after generic would not be covered.
  for (std::size_t f = 0; f <= static_cast<std::size_t>(Firmware::generic); ++f) {
    profiles.push_back(DeviceProfile::for_firmware(static_cast<Firmware>(f)));
  }
  profiles.push_back(DeviceProfile::builtin_3018());
  profiles.push_back(rich_profile());
  for (const DeviceProfile& p : profiles) {
    // The file road keeps the password, so the result is compared with p itself and not with the
    // masked copy.
    auto file = read_machine_file(machine_file_text(p));
    ASSERT_TRUE(file) << p.id;
    EXPECT_EQ(*file, p) << p.id;

    // The API masks the password: it comes back empty.
    DeviceProfile masked = p;
    if (auto* http = masked.connection.as<Connection::Http>()) http->password = {};
    // The PUT road also applies the range checks, so a catalogue entry with a number outside them
    // fails here, even if the file road accepts it.
    auto put = profile_from_put_body(api_text(p));
    ASSERT_TRUE(put) << p.id << ": " << put.error();
    EXPECT_EQ(*put, masked) << p.id;
    // The same tree without passing through text. If this passes and the PUT check fails, look at
    // the text, its parsing or the range checks.
    auto link = profiles::profile_from_json_value(api_value(p));
    ASSERT_TRUE(link) << p.id << ": " << link.error().text();
    EXPECT_EQ(*link, masked) << p.id;
  }
}

}  // namespace
}  // namespace vemro::codec
