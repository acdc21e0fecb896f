/*
 * Checks that the record layer reads a Machine from JSON text or from a tree and writes it back.
 * The read tests go from accepted forms and defaults to exact error positions, nesting depth and
 * damaged input. The write tests compare the output literally and then read it again, so both
 * directions have to agree. The descriptions come from the fixture and are shared by all tests,
 * while each test holds its own Machine values.
 */
#include "json/record.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "json/fixture.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace vemro::json::testing {
namespace {

TEST(JsonRecordText, ReadsEveryKind) {
  // The text uses the less usual forms too: a tag that comes after the keys it governs, a spot
  // given as an array, a repeated map key and an enumeration written as an object with a null
  // value.
  auto m = read_text(R"({"name": "Router", "units": "inches", "area": [1, 2.5, 3e1],
      "rpm": 24000, "jog": false, "s_max": 12000, "link": {"port": 23, "host": "a", "type": "tcp"},
      "spots": [{"name": "p", "x": 1, "y": 2}, ["q", 3, 4, 5]],
      "gcode": {"b": "G1", "a": "G0", "b": "G2"}, "escape": "é", "change": {"m6": null}})",
                     machine_record());
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->name, "Router");
  EXPECT_EQ(m->units, Unit::Inches);
  EXPECT_EQ(m->area, (std::array<double, 3>{1, 2.5, 30}));
  EXPECT_EQ(m->rpm, 24000.0);
  EXPECT_FALSE(m->jog);
  EXPECT_EQ(m->s_max, 12000.0);
  // With the tag last, port and host have to be held until "type" tells which record reads them.
  EXPECT_EQ(m->link, Link(TcpLink{"a", 23}));
  EXPECT_EQ(m->spots, (std::vector<Spot>{{"p", 1, 2, std::nullopt}, {"q", 3, 4, 5.0}}));
  // In a map the last of two equal keys wins, so "b" is G2. A repeated field of a record is
  // refused instead, as the refusals below show.
  EXPECT_EQ(m->gcode, (std::map<std::string, std::string>{{"a", "G0"}, {"b", "G2"}}));
  EXPECT_EQ(m->escape, U'é');
  EXPECT_EQ(m->change, Change::M6);
}

TEST(JsonRecordText, AbsentFieldsKeepTheirValues) {
  // An empty array is accepted because no field of Machine is required. The value of an unknown
  // key is skipped, whatever its shape.
  for (std::string_view text : {"{}", "[]", " {} \n", R"({"unknown": [1, {"x": null}]})"}) {
    auto m = read_text(text, machine_record());
    ASSERT_TRUE(m) << text << ": " << m.error().text();
    EXPECT_EQ(*m, Machine{}) << text;
  }
  // Null empties an optional field; a plain number such as s_max refuses it.
  auto m = read_text(R"({"rpm": null, "escape": null, "name": "X"})", machine_record());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->rpm, std::nullopt);
  EXPECT_EQ(m->name, "X");
}

// A record given under its key starts from its own defaults; only a
// missing key leaves the value the outer record was made with.
TEST(JsonRecordText, NestedRecordsStartFromTheirOwnDefaults) {
  struct Case {
    std::string_view text;
    Probe probe;
  };
  // In the last row the outer array is the probe in its positional form and the inner one its
  // offset. The feed is missing and keeps the probe's own 500, not the machine's 100.
  const Case cases[] = {
      {"{}", Probe{{0, 0, 20}, 100}},
      {R"({"probe": {}})", Probe{}},
      {R"({"probe": {"feed": 3}})", Probe{{5, 5, 15}, 3}},
      {R"({"probe": [[1, 2, 3]]})", Probe{{1, 2, 3}, 500}},
  };
  for (const auto& c : cases) {
    auto m = read_text(c.text, machine_record());
    ASSERT_TRUE(m) << c.text;
    EXPECT_EQ(m->probe, c.probe) << c.text;
  }
  Machine start;
  start.name = "Start";
  // The value passed in takes the place of the default Machine, so fields the text does not name
  // keep what it holds.
  auto m = read_text(R"({"jog": false})", machine_record(), start);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->name, "Start");
  EXPECT_FALSE(m->jog);
}

TEST(JsonRecordText, RefusalsWithTheirPositions) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Columns count the bytes read so far on the line. A wrong number or string is reported at its
  // last byte, a wrong array or object just before its bracket: in {"name": [1]} the bracket is
  // byte 10 and the error says 9. For a repeated key the blanks before the colon are already read,
  // hence column 9 in the two-line text. In the last row the twelve fields are filled by position
  // and the thirteenth element is one too many.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"null", "invalid type: null, expected struct Machine at line 1 column 4"},
      {"5", "invalid type: integer `5`, expected struct Machine at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {R"({"name": "a", "name": "b"})", "duplicate field `name` at line 1 column 20"},
      {"{\"name\": \"a\",\n \"name\"  : \"b\"}", "duplicate field `name` at line 2 column 9"},
      {R"({"Name": 1, "jog": 1})", "invalid type: integer `1`, expected a boolean at line 1 column 20"},
      {R"({"s_max": null})", "invalid type: null, expected f64 at line 1 column 14"},
      {R"({"s_max": "12000"})", "invalid type: string \"12000\", expected f64 at line 1 column 17"},
      {R"({"name": 1.50})", "invalid type: floating point `1.5`, expected a string at line 1 column 13"},
      {R"({"name": [1]})", "invalid type: sequence, expected a string at line 1 column 9"},
      {R"({"name": {}})", "invalid type: map, expected a string at line 1 column 9"},
      {R"({"area": [300, 200]})", "invalid length 2, expected an array of length 3 at line 1 column 19"},
      {R"({"area": [1, 2, 3, 4]})", "trailing characters at line 1 column 20"},
      {R"({"area": [1, 2, 3,]})", "trailing comma at line 1 column 19"},
      {R"({"units": "inch"})", "unknown variant `inch`, expected `millimeters` or `inches` at line 1 column 16"},
      {R"({"change": "M6"})", "unknown variant `M6`, expected one of `ignore`, `pause_m0`, `m6` at line 1 column 15"},
      {R"({"units": {"inches": 1}})", "invalid type: integer `1`, expected unit at line 1 column 22"},
      {R"({"units": 1})", "expected value at line 1 column 11"},
      {R"({"units": null})", "expected value at line 1 column 11"},
      {R"({"units": {}})", "expected value at line 1 column 12"},
      {R"({"units": {1: null}})", "key must be a string at line 1 column 12"},
      {R"({"units": {"inches": null, "mm": null}})", "expected value at line 1 column 25"},
      {R"({"spots": [{"name": "x"}]})", "missing field `x` at line 1 column 24"},
      {R"({"spots": [{"name": "p", "x": 1}]})", "missing field `y` at line 1 column 32"},
      {R"({"spots": [["x"]]})", "invalid length 1, expected struct Spot with 4 elements at line 1 column 16"},
      {R"({"spots": [["x", 1, 2, 3, 4]]})", "trailing characters at line 1 column 27"},
      {R"({"spots": {}})", "invalid type: map, expected a sequence at line 1 column 10"},
      {R"({"gcode": {"a": 1}})", "invalid type: integer `1`, expected a string at line 1 column 17"},
      {R"({"gcode": []})", "invalid type: sequence, expected a map at line 1 column 10"},
      {R"({"escape": "ab"})", "invalid value: string \"ab\", expected a character at line 1 column 15"},
      {R"({"escape": ""})", "invalid value: string \"\", expected a character at line 1 column 13"},
      {R"({"name": "a\"b\n"})", ""},
      {R"({"format": [1,], "name": "X"})", "expected value at line 1 column 15"},
      {R"({"name": "X",})", "trailing comma at line 1 column 14"},
      {R"({"name" "X"})", "expected `:` at line 1 column 9"},
      {R"({"name": "X" "jog": true})", "expected `,` or `}` at line 1 column 14"},
      {"[\"a\", \"millimeters\", [1,2,3], null, true, 1, {\"type\": \"none\"}, [], {}, null, null, [], 1]",
       "trailing characters at line 1 column 88"},
  };
  for (const auto& c : cases) {
    auto m = read_text(c.text, machine_record());
    // An empty error marks a text that must be read.
    if (c.error.empty()) {
      EXPECT_TRUE(m) << c.text;
      continue;
    }
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().text(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace vemro::json::testing

namespace vemro::json::testing {
namespace {

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Typed values spend the nesting budget; skipped values spend none and
// are skipped without recursion, however deep.
TEST(JsonRecordText, NestingBudget) {
  auto skipped = read_text(R"({"unknown": )" + nested(100000) + R"(, "name": "X"})", machine_record());
  ASSERT_TRUE(skipped) << skipped.error().text();
  EXPECT_EQ(skipped->name, "X");

  auto unclosed = read_text(R"({"unknown": )" + std::string(100000, '['), machine_record());
  ASSERT_FALSE(unclosed);
  // The 12 bytes before the first bracket and the 100000 brackets give the column.
  EXPECT_EQ(unclosed.error().text(), "EOF while parsing a list at line 1 column 100012");

  // The record and the link object take two units: 125 more levels fit.
  for (std::size_t depth : {125u, 126u, 100000u}) {
    auto held = read_text(R"({"link": {"type": "none", "x": )" + nested(depth) + "}}", machine_record());
    if (depth == 125) {
      EXPECT_TRUE(held) << held.error().text();
      continue;
    }
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().text(), "recursion limit exceeded at line 1 column 157");
  }
  auto spots = read_text(R"({"spots": )" + nested(100000) + "}", machine_record());
  ASSERT_FALSE(spots);
  // The outer array is the list and the next one a spot in positional form, so the third bracket
  // stands where a name is due. The type error comes long before the nesting limit.
  EXPECT_EQ(spots.error().text(), "invalid type: sequence, expected a string at line 1 column 12");
}

// Whatever the bytes, a read ends with a value or an error: every prefix
// of a valid text, and every text with one byte changed.
TEST(JsonRecordText, DamagedTextNeverCrashes) {
  const std::string text =
      R"({"name": "R\u00e9", "units": {"inches": null}, "area": [1, -2.5e3, 3],
      "link": ["serial", "COM3", 115200, true], "spots": [{"name": "p", "x": 1, "y": 2, "z": null}],
      "gcode": {"a": "G0"}, "escape": "\\", "change": "m6", "rpm": 1E3})";
  ASSERT_TRUE(read_text(text, machine_record()));
  // The text must end with its closing brace and no blank after it, or the longest prefix would be
  // complete and be read without an error.
  for (std::size_t n = 0; n < text.size(); ++n) {
    auto m = read_text(std::string_view(text).substr(0, n), machine_record());
    ASSERT_FALSE(m) << n;
    EXPECT_TRUE(m.error().positioned) << n;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The bytes include structural characters, a NUL and 0xff, which never occurs in UTF-8.
    for (char c : {'\0', '"', '{', ']', ',', '\\', 'x', '\xff'}) {
      std::string damaged = text;
      damaged[i] = c;
      auto m = read_text(damaged, machine_record());
      // Some changes leave a valid text, such as another letter inside a name, so success is
      // allowed and only a failure is checked for its message.
      if (!m) {
        EXPECT_FALSE(m.error().message.empty());
      }
    }
  }
}

}  // namespace
}  // namespace vemro::json::testing

namespace vemro::json::testing {
namespace {

std::string compact_text(const Machine& m) {
  std::string out;
  Writer writer = Writer::compact(out);
  machine_record().write(writer, m);
  return out;
}

// A record is written as it is read: fields in declaration order (a tree
// sorts them), tagged parts with their tag first, a field left out while
// it is default only where the description says so.
TEST(JsonRecordWrite, WritesWhatItReads) {
  Machine m;
  m.name = "R\"é";
  m.units = Unit::Inches;
  // The written text has to show the sign of -0.0. The comparisons after reading cannot, because
  // -0.0 equals 0.0.
  m.area = {1, 2.5, -0.0};
  m.jog = false;
  m.link = TcpLink{"a", 23};
  m.spots = {{"p", 1, 2, std::nullopt}, {"q", 3, 4, 5.0}};
  // std::map sorts its keys, so "a" is written before "b" even in the direct text.
  m.gcode = {{"b", "G1"}, {"a", "G0"}};
  m.escape = U'é';
  m.change = Change::M6;

  const std::string text = compact_text(m);
  // No rpm appears, because it is unset and its field is omitted while default, yet the unset z of
  // the first spot is written as null.
  EXPECT_EQ(text, R"({"name":"R\"é","units":"inches","area":[1.0,2.5,-0.0],"jog":false,"s_max":10000.0,)"
                  R"("link":{"type":"tcp","host":"a","port":23},"spots":[{"name":"p","x":1.0,"y":2.0,"z":null},)"
                  R"({"name":"q","x":3.0,"y":4.0,"z":5.0}],"gcode":{"a":"G0","b":"G1"},"escape":"é",)"
                  R"("change":"m6","probe":{"offset":[0.0,0.0,20.0],"feed":100.0}})");
  const Value tree = to_value(machine_record(), m);
  EXPECT_EQ(to_compact(tree), R"({"area":[1.0,2.5,-0.0],"change":"m6","escape":"é","gcode":{"a":"G0","b":"G1"},)"
                              R"("jog":false,"link":{"host":"a","port":23,"type":"tcp"},"name":"R\"é",)"
                              R"("probe":{"feed":100.0,"offset":[0.0,0.0,20.0]},"s_max":10000.0,"spots":[{"name":"p",)"
                              R"("x":1.0,"y":2.0,"z":null},{"name":"q","x":3.0,"y":4.0,"z":5.0}],"units":"inches"})");
  // The text and the tree order their keys differently, but fields are matched by name, so both
  // give the same Machine.
  EXPECT_EQ(read_text(text, machine_record()), m);
  EXPECT_EQ(read_value(tree, machine_record()), m);

  // Set, the omitted field is written; a non-finite number is null.
  m.rpm = 24000;
  // From here on m can no longer make the round trip: NaN is unequal to itself, and s_max refuses
  // the null written for it.
  m.s_max = std::nan("");
  const std::string set = compact_text(m);
  EXPECT_NE(set.find(R"("rpm":24000.0)"), std::string::npos) << set;
  EXPECT_NE(set.find(R"("s_max":null)"), std::string::npos) << set;
  EXPECT_TRUE(to_value(machine_record(), m)["s_max"].is_null());
}

TEST(JsonRecordWrite, TaggedPartsAndLongLists) {
  struct Case {
    Link link;
    std::string_view text;
  };
  const Case cases[] = {
      {NoLink{}, R"({"type":"none"})"},
      {SerialLink{std::nullopt, 9600, true}, R"({"type":"serial","port":null,"baud":9600,"dtr":true})"},
      {SerialLink{"COM3", 0, false}, R"({"type":"serial","port":"COM3","baud":0,"dtr":false})"},
  };
  for (const auto& c : cases) {
    std::string out;
    Writer writer = Writer::compact(out);
    link_part().write(writer, c.link);
    EXPECT_EQ(out, c.text);
    // The tagged part is read on its own here, without a machine around it. This shows that what
    // is written for each alternative, even one with no fields, is enough to restore it.
    EXPECT_EQ(read_text(out, link_part()), c.link) << out;
  }

  // A tree grows its arrays while their elements are written.
  Machine m;
  // A thousand elements make the array grow many times, which would expose a reference kept to an
  // element that has since moved. Halves and whole numbers are exact in a double, so plain
  // equality is a fair test.
  for (int i = 0; i < 1000; ++i) m.spots.push_back({std::to_string(i), i * 0.5, -i * 1.0, i});
  EXPECT_EQ(read_value(to_value(machine_record(), m), machine_record()), m);
}

}  // namespace
}  // namespace vemro::json::testing
