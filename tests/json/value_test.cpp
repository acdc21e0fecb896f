/*
 * Checks the JSON tree from both ends: text parsed into it, and compact text, indented text and
 * typed records made out of it. Tables of cases pair a text with the exact output or error
 * message, so a change of wording or of a column shows up here. Later tests cover long strings, a
 * parse that gives its input's memory to one member, and a parse that builds only the members
 * asked for. The first of these parses is compared with the plain one case by case, and the second
 * must still report faults in what it skips.
 */
#include "json/value.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "json/budget.hpp"
#include "json/fixture.hpp"

namespace vemro::json::testing {
namespace {

// A whole number is unsigned if it has no minus sign and signed if it has one, as long as it fits
// in 64 bits. One step past either limit it becomes a double and loses digits, so
// 18446744073709551616 is written back as 1.8446744073709552e+19.
TEST(JsonValue, NumbersKeepTheirKind) {
  struct Case {
    std::string_view text;
    Value::value_t type;
    std::string_view compact;
  };
  // A minus zero has to be a double, since an integer would lose the sign. An exponent or a
  // fraction also makes a double, even for a whole value: 1E2 comes back as 100.0. A number too
  // small for a double, 1e-400, becomes zero and is no error, unlike one too large.
  const Case cases[] = {
      {"5", Value::value_t::number_unsigned, "5"},
      {"18446744073709551615", Value::value_t::number_unsigned, "18446744073709551615"},
      {"18446744073709551616", Value::value_t::number_float, "1.8446744073709552e+19"},
      {"-5", Value::value_t::number_integer, "-5"},
      {"-9223372036854775808", Value::value_t::number_integer, "-9223372036854775808"},
      {"-9223372036854775809", Value::value_t::number_float, "-9.223372036854776e+18"},
      {"-0", Value::value_t::number_float, "-0.0"},
      {"2.50", Value::value_t::number_float, "2.5"},
      {"1E2", Value::value_t::number_float, "100.0"},
      {"1e-400", Value::value_t::number_float, "0.0"},
      {"0.1e1", Value::value_t::number_float, "1.0"},
      {"123456789.123456789e-3", Value::value_t::number_float, "123456.7891234568"},
  };
  for (const auto& c : cases) {
    auto v = parse_value(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().text();
    EXPECT_EQ(v->type(), c.type) << c.text;
    EXPECT_EQ(to_compact(*v), c.compact) << c.text;
  }
}

TEST(JsonValue, ObjectsKeepEachKeyOnceInByteOrder) {
  // The second "b" replaces the first. Keys sort by their bytes, not by alphabet: Z is 0x5A, z is
  // 0x7A, and é starts with 0xC3, so it comes last.
  auto v = parse_value(R"({"b": 1, "a": {"é": 1, "z": 2, "Z": 3}, "b": [true, null, "x"]})");
  ASSERT_TRUE(v);
  EXPECT_EQ(to_compact(*v), R"({"a":{"Z":3,"z":2,"é":1},"b":[true,null,"x"]})");
  std::string pretty;
  write_pretty(pretty, *v);
  EXPECT_EQ(pretty,
            "{\n  \"a\": {\n    \"Z\": 3,\n    \"z\": 2,\n    \"é\": 1\n  },\n"
            "  \"b\": [\n    true,\n    null,\n    \"x\"\n  ]\n}");
  // Empty containers stay on one line, without a line break between their brackets.
  auto empty = parse_value(R"({"a": {}, "b": []})");
  ASSERT_TRUE(empty);
  // The buffer still holds the first text, which must not end up in this comparison.
  pretty.clear();
  write_pretty(pretty, *empty, "\t");
  EXPECT_EQ(pretty, "{\n\t\"a\": {},\n\t\"b\": []\n}");
}

TEST(JsonValue, SyntaxErrorsWithTheirPositions) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[1]\nx", "trailing characters at line 2 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[\n", "EOF while parsing a list at line 2 column 0"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.a", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"[1e400]", "number out of range at line 1 column 6"},
      {"\n\n  x", "expected value at line 3 column 3"},
  };
  for (const auto& c : cases) {
    auto v = parse_value(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().text(), c.error) << c.text;
  }
}

TEST(JsonValue, StringEscapesAreResolved) {
  // The pair D83D DE00 is one character: 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, written in
  // UTF-8 as F0 9F 98 80. Joining the halves wrongly would give two broken characters instead.
  auto v = parse_value(R"(["\"\\\/\b\f\n\r\t", "\u00e9\uD83D\uDE00", "é"])");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ((*v)[0], "\"\\/\b\f\n\r\t");
  EXPECT_EQ((*v)[1], "é\xF0\x9F\x98\x80");
  EXPECT_EQ((*v)[2], "é");
}

TEST(JsonValue, NestingIsLimitedWithoutExhaustingTheStack) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The deepest nesting allowed is 127 levels.
  EXPECT_TRUE(parse_value(nested(127)));
  // Both depths fail at the 128th bracket. The same column for 100000 shows that the reader stops
  // there and doesn't go deeper first, so the stack it needs doesn't grow with the input.
  for (std::size_t depth : {128u, 100000u}) {
    auto v = parse_value(nested(depth));
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().text(), "recursion limit exceeded at line 1 column 128");
  }
}

// Text refuses numbers beyond a double; a tree made in memory may still
// hold an infinity, which no typed value takes either.
TEST(JsonValue, NoTypedNumberIsInfinite) {
  // Assigning to the tree directly goes round the text parser and its range check. NaN is refused
  // with the same message as the infinities.
  for (double bad : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN()}) {
    Value tree = Value::object();
    tree["s_max"] = bad;
    auto m = read_value(tree, machine_record());
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text(), "number out of range");
    // The kind is syntax although no text was read, so callers can't take that kind to mean that
    // the text was malformed.
    EXPECT_EQ(m.error().kind, ErrorKind::syntax);
  }
}

TEST(JsonValue, RecordsReadFromATree) {
  // One tree for several rules: the last "name" wins, a unit may be written as a map from its name
  // to null, a spot may be an array that leaves out its optional fourth element, and an unknown
  // member is ignored.
  auto tree = parse_value(R"({"name": "a", "name": "b", "units": {"inches": null}, "area": [1, 2, 3],
      "spots": [["p", 1, 2]], "unknown": {"x": [1]}})");
  ASSERT_TRUE(tree);
  auto m = read_value(*tree, machine_record());
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->name, "b");
  EXPECT_EQ(m->units, Unit::Inches);
  EXPECT_EQ(m->spots, (std::vector<Spot>{{"p", 1, 2, std::nullopt}}));

  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Arrays that are too long are refused with their full length, 13 for the machine and 4 for the
  // area. A map that names a unit must have exactly one key, so none and two fail alike, and its
  // value must be null. The messages carry no place, because the tree doesn't lead back to the
  // text.
  const Case cases[] = {
      {"5", "invalid type: integer `5`, expected struct Machine"},
      {R"(["a", "millimeters", [1,2,3], null, true, 1, {"type": "none"}, [], {}, null, null, [], 1])",
       "invalid length 13, expected fewer elements in array"},
      {R"({"area": [1, 2, 3, 4]})", "invalid length 4, expected fewer elements in array"},
      {R"({"area": [1, 2]})", "invalid length 2, expected an array of length 3"},
      {R"({"units": {}})", "invalid value: map, expected map with a single key"},
      {R"({"units": {"inches": null, "millimeters": null}})", "invalid value: map, expected map with a single key"},
      {R"({"units": {"inches": 1}})", "invalid type: integer `1`, expected unit"},
      {R"({"units": {"inch": null}})", "unknown variant `inch`, expected `millimeters` or `inches`"},
      {R"({"units": 1})", "invalid type: integer `1`, expected string or map"},
      {R"({"units": null})", "invalid type: null, expected string or map"},
      {R"({"spots": [{"x": 1, "y": 2}]})", "missing field `name`"},
      {R"({"spots": [["p"]]})", "invalid length 1, expected struct Spot with 4 elements"},
      {R"({"jog": 1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"escape": "ab"})", "invalid value: string \"ab\", expected a character"},
  };
  for (const auto& c : cases) {
    auto t = parse_value(c.text);
    ASSERT_TRUE(t) << c.text;
    auto r = read_value(*t, machine_record());
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace vemro::json::testing

namespace vemro::json::testing {
namespace {

// Strings are copied eight bytes at a time into a buffer sized once from
// the text: every escape, at every offset, must land where it belongs, in
// short strings and in long ones.
TEST(JsonValue, LongStringsWithEscapesReadBackExactly) {
  struct Piece {
    std::string_view text;
    std::string_view value;
  };
  // The lengths differ so that pieces drift across the eight-byte steps: the first fills one step
  // exactly, the eleven-letter one leaves three bytes over, and the escapes shrink by different
  // amounts when read.
  const Piece pieces[] = {{"G1 X1 Y2", "G1 X1 Y2"},
                          {"\\n", "\n"},
                          {"\\\"", "\""},
                          {"\\\\", "\\"},
                          {"\\u00e9", "é"},
                          {"é", "é"},
                          {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
                          {"abcdefghijk", "abcdefghijk"},
                          {"\\/", "/"},
                          {"\xe2\x82\xac", "€"}};
  // The sizes are 256 bytes and 9 MiB of resolved text. The loop below measures what is expected,
  // not what is written, and may run past the size by part of a piece.
  for (std::size_t size : {std::size_t{1} << 8, std::size_t{9} << 20}) {
    std::string text = "\"";
    std::string expected;
    std::uint32_t state = 7;
    while (expected.size() < size) {
      // A fixed start makes each run build the same string, and the unsigned product wraps at 32
      // bits by definition. The low bits of such a generator repeat quickly, so the index comes
      // from the high half: the first state is 3429651764, its high half 52332, and 52332 % 10
      // picks piece 2, the escaped quote.
      state = state * 1103515245 + 12345;
      const Piece& piece = pieces[(state >> 16) % std::size(pieces)];
      text += piece.text;
      expected += piece.value;
    }
    text += '"';
    auto v = parse_value(text);
    ASSERT_TRUE(v) << v.error().text();
    // A plain truth check keeps a failure from printing two strings of 9 MiB.
    EXPECT_TRUE(*v == expected) << size;
  }
}

// A body given up to the parse gives the same value, or the same error, as
// the text read normally, whatever holds the member taken; when that member
// is a string, its text is the body's own memory.
TEST(JsonValue, AMemberTakenInPlaceReadsAsTheTextDoes) {
  std::string long_gcode;
  for (int i = 0; i < 2000; ++i) long_gcode += "G1 X1.5 Y-2 (\\u00e9t\\u00e9 \\ud83d\\ude00)\\r\\n\\t\\\"\\\\\\/";
  // The repeated keys matter most: the last value must win even when an earlier string could
  // already have been taken, and also when the last one is a number. A "gcode" inside a nested
  // object must stay an ordinary member.
  const std::string cases[] = {
      R"({"file":"a.nc","gcode":"G0 X1\nG1 Y2 F300\n"})",
      R"({"gcode":")" + long_gcode + R"(","z":[1,{"gcode":"nested"}]})",
      R"({"gcode":"first one, long enough to be on the heap","gcode":"second, kept as the last value is"})",
      R"({"gcode":"a string first, long enough to be on the heap","gcode":12})",
      R"({"gcode":7,"gcode":"a string last, long enough to be on the heap"})",
      R"({"gcode":null,"other":"x"})",
      R"({"other":"no gcode here"})",
      R"(  {"gcode" : "short"}  )",
      R"(["gcode","not an object"])",
      R"("just a string, long enough to be on the heap")",
      R"({"gcode":"bad escape \q in it"})",
      R"({"gcode":"bad utf-8 )" + std::string("\xC3\x28") + R"( in it"})",
      R"({"gcode":"lone \udc00 surrogate"})",
      R"({"gcode":"unterminated)",
      R"({"gcode":"ok"} trailing)",
      R"({"gcode":"ok",})",
      R"({"gcode":"control )" + std::string("\x01") + R"( byte"})",
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string& text = cases[i];
    const auto expected = parse_value(text);
    // The parse gets a copy to use up, and the text itself stays whole for the comparison.
    std::string body = text;
    // Noted before the call, since the body may no longer own this memory afterwards.
    const char* const memory = body.data();
    const auto taken = parse_value_taking(body, "gcode");
    ASSERT_EQ(taken.has_value(), expected.has_value()) << "case " << i;
    if (!expected) {
      EXPECT_EQ(taken.error().text(), expected.error().text()) << "case " << i;
      continue;
    }
    EXPECT_TRUE(*taken == *expected) << "case " << i;
    const auto gcode = taken->find("gcode");
    // The address is compared only for longer strings. Short ones are usually stored inside the
    // string object itself, so their address changes when they are moved. Comparing with the end
    // comes before the iterator is followed, as some cases have no such member.
    if (taken->is_object() && gcode != taken->end() && gcode->is_string() &&
        gcode->get_ref<const std::string&>().size() > 32) {
      EXPECT_EQ(gcode->get_ref<const std::string&>().data(), memory) << "case " << i;
    }
  }
}

TEST(JsonValue, BuildsOnlyTheMembersAReaderUses) {
  // Ten thousand empty arrays cost three bytes each in the text, but each would need a value of
  // its own in a tree.
  std::string junk = "[";
  for (int i = 0; i < 10'000; ++i) junk += "[],";
  junk += "{\"deep\": [1, {\"x\": \"y\"}]}]";
  const std::string text = R"({"file": "a.nc", "junk": )" + junk + R"(, "gcode": "G0 X1\n", "kind": "frame", "x": {}})";
  static constexpr std::string_view kKept[] = {"file", "kind"};
  {
    // The skipped array would take far more than this.
    Budget budget(1024);
    // In force only until the inner block ends, so the parses further down are not held to the
    // small budget.
    const Budget::Use in_force(budget);
    std::string body = text;
    // The member named as taken is built along with the kept ones. "junk" and "x" are in neither
    // and must be missing from the result.
    const auto members = parse_members(body, {.kept = kKept, .taken = "gcode"});
    ASSERT_TRUE(members) << members.error().text();
    EXPECT_EQ(to_compact(*members), R"({"file":"a.nc","gcode":"G0 X1\n","kind":"frame"})");
  }

  // What is skipped is read all the same: its faults are the text's.
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // The first two faults lie inside the skipped member and the last behind the whole object. In
  // the first text the second comma is byte 13, where a value should start.
  const Case faults[] = {
      {R"({"junk": [1,, 2], "file": "x"})", "expected value at line 1 column 13"},
      {R"({"junk": "unterminated)", "EOF while parsing a string at line 1 column 22"},
      {R"({"file": "x"} [])", "trailing characters at line 1 column 15"},
  };
  for (const Case& c : faults) {
    std::string faulty(c.text);
    const auto refused = parse_members(faulty, {.kept = kKept});
    ASSERT_FALSE(refused) << c.text;
    EXPECT_EQ(refused.error().text(), c.error) << c.text;
  }
  // Any other value is built whole.
  std::string array = "[1, {\"junk\": 2}]";
  // The choice applies to the members of an outermost object, so "junk" survives here inside an
  // array although it isn't in the kept list.
  const auto whole = parse_members(array, {.kept = kKept});
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(to_compact(*whole), R"([1,{"junk":2}])");
}

}  // namespace
}  // namespace vemro::json::testing
