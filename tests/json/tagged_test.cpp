/*
 * Checks how a link, one of several shapes told apart by a "type" tag, is read. Two helpers give
 * the two roads: one wraps the link in a machine's text and reads the whole record, the other
 * parses the link to a tree and reads that. Links that are accepted must come out equal on both
 * roads, while refusals are listed apart, since errors from text can carry a line and column and
 * errors from a tree carry none. The last test builds its own part with two variants to try tags
 * given as numbers.
 */
#include "json/tagged.hpp"

#include <gtest/gtest.h>

#include "json/fixture.hpp"
#include "json/value.hpp"

namespace vemro::json::testing {
namespace {

// Reads the link as the only member of a machine, so it works only while the machine record lets
// the other members be left out.
Result<Link> link_from_text(std::string_view text) {
  auto m = read_text(std::string(R"({"link": )") + std::string(text) + "}", machine_record());
  // The error is wrapped anew because the failed result is typed for a machine and the caller
  // expects a Link.
  if (!m) return std::unexpected(m.error());
  return m->link;
}

// Reads the link from its own tree, with no record around it. A syntax error returns from the
// parse, before the link's reader is reached.
Result<Link> link_from_value(std::string_view text) {
  auto tree = parse_value(text);
  if (!tree) return std::unexpected(tree.error());
  return read_value(*tree, link_part());
}

TEST(JsonTagged, ReadsEveryVariantOnBothRoads) {
  struct Case {
    std::string_view text;
    Link link;
  };
  // In an object the tag may stand anywhere, even last, and members that the variant doesn't use
  // are passed over whatever they hold. In an array the tag comes first and the fields follow by
  // position, so the null after "serial" is the port and reads as no port, just as leaving the key
  // out does.
  const Case cases[] = {
      {R"({"type": "none", "port": "x", "baud": "x"})", NoLink{}},
      {R"(["none"])", NoLink{}},
      {R"(["serial", null, 115200, true])", SerialLink{std::nullopt, 115200, true}},
      {R"({"baud": 9600, "dtr": false, "type": "serial"})", SerialLink{std::nullopt, 9600, false}},
      {R"({"type": "serial", "port": "COM3", "baud": 0, "dtr": true})", SerialLink{"COM3", 0, true}},
      {R"({"port": 23, "host": "a", "type": "tcp"})", TcpLink{"a", 23}},
      {R"({"type": "tcp", "host": "a", "port": 65535, "extra": [[{}]]})", TcpLink{"a", 65535}},
  };
  for (const auto& c : cases) {
    auto text = link_from_text(c.text);
    ASSERT_TRUE(text) << c.text << ": " << text.error().text();
    EXPECT_EQ(*text, c.link) << c.text;
    auto value = link_from_value(c.text);
    ASSERT_TRUE(value) << c.text << ": " << value.error().text();
    EXPECT_EQ(*value, c.link) << c.text;
  }
}

// The errors of a variant's body are placed by the record that holds the
// part: at its closing brace when only white space follows the part,
// otherwise after the white space before the next comma.
TEST(JsonTagged, TextRefusals) {
  // For the link whose port is "x", the link itself ends at column 50. With a comma right behind
  // it the error stays at 50, with a space before the comma it moves to 51, and with a space
  // before the machine's closing brace it lands on that brace, column 65.
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Faults of the tag and of the syntax keep the place where they were met: "TCP" ends at column
  // 23, and the stray bracket stands at 37. So a repeated tag is reported by its key at column 32,
  // but a repeated host only at the machine's closing brace, column 62. Lengths leave out the tag,
  // so "serial", null, 115200 counts as 2.
  const Case cases[] = {
      {R"({"link": "serial"})",
       "invalid type: string \"serial\", expected internally tagged enum Link at line 1 column 17"},
      {R"({"link": {"host": "a"}})", "missing field `type` at line 1 column 22"},
      {R"({"link": []})", "missing field `type` at line 1 column 11"},
      {R"({"link": {"type": "TCP"}})",
       "unknown variant `TCP`, expected one of `none`, `serial`, `tcp` at line 1 column 23"},
      {R"({"link": {"type": 1}})", "invalid type: integer `1`, expected variant identifier at line 1 column 19"},
      {R"({"link": {"type": "tcp", "type" : "tcp"}})", "duplicate field `type` at line 1 column 32"},
      {R"({"link": {"type": "tcp", "host": "a", "port": "x"}, "name": "X"})",
       "invalid type: string \"x\", expected u16 at line 1 column 50"},
      {R"({"link": {"type": "tcp", "host": "a", "port": "x"} , "name": "X"})",
       "invalid type: string \"x\", expected u16 at line 1 column 51"},
      {R"({"name": "X", "link": {"type": "tcp", "host": "a", "port": "x"} })",
       "invalid type: string \"x\", expected u16 at line 1 column 65"},
      {R"({"link": {"type": "tcp", "host": "a", "port": 65536}})",
       "invalid value: integer `65536`, expected u16 at line 1 column 53"},
      {R"({"link": {"type": "tcp", "host": "a", "port": 23.0}})",
       "invalid type: floating point `23.0`, expected u16 at line 1 column 52"},
      {R"({"link": {"type": "serial", "baud": -1, "dtr": true}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 53"},
      {R"({"link": {"type": "serial", "baud": 115200.0, "dtr": true}})",
       "invalid type: floating point `115200.0`, expected u32 at line 1 column 59"},
      {R"({"link": {"type": "serial", "baud": 1}})", "missing field `dtr` at line 1 column 39"},
      {R"({"link": {"type": "tcp", "host": "a", "host": "b", "port": 1}})",
       "duplicate field `host` at line 1 column 62"},
      {R"({"link": ["serial", null, 115200]})",
       "invalid length 2, expected struct variant Link::Serial with 3 elements at line 1 column 34"},
      {R"({"link": ["serial", null, 115200, true, 1]})",
       "invalid length 4, expected 3 elements in sequence at line 1 column 43"},
      {R"({"link": ["none", 1]})", "invalid length 1, expected 0 elements in sequence at line 1 column 21"},
      {R"({"link": {"type": "tcp", "host": [1,]}})", "trailing comma at line 1 column 37"},
  };
  for (const auto& c : cases) {
    auto m = read_text(c.text, machine_record());
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().text(), c.error) << c.text;
  }
}

// On the value road nothing is placed, and a tree holds each key once.
TEST(JsonTagged, ValueRefusals) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {R"("serial")", "invalid type: string \"serial\", expected internally tagged enum Link"},
      {R"({"host": "a"})", "missing field `type`"},
      {R"({"type": 1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"type": "tcp", "host": "a", "port": 65536})", "invalid value: integer `65536`, expected u16"},
      {R"(["serial", null, 115200, true, 1])", "invalid length 4, expected 3 elements in sequence"},
      {R"(["serial", null])", "invalid length 1, expected struct variant Link::Serial with 3 elements"},
  };
  for (const auto& c : cases) {
    auto link = link_from_value(c.text);
    ASSERT_FALSE(link) << c.text;
    // The flag is checked besides the text, so that callers can rely on it to tell whether an
    // error has a place.
    EXPECT_FALSE(link.error().positioned) << c.text;
    EXPECT_EQ(link.error().text(), c.error) << c.text;
  }
  // The parse keeps the last "type", so the link's reader meets a single tag, tcp, and accepts
  // what the text road refuses as a duplicate field.
  auto twice = link_from_value(R"({"type": "none", "type": "tcp", "host": "h", "port": 1})");
  ASSERT_TRUE(twice);
  EXPECT_EQ(*twice, Link(TcpLink{"h", 1}));
}

// A tagged part read on its own has no record around it to place its
// body's errors.
TEST(JsonTagged, BodyErrorsOfAWholeTextStayUnplaced) {
  // The fault is in the host, part of the body. A fault in the tag does get a column even in a
  // whole text, as the next test shows.
  auto link = read_text(R"({"type": "tcp", "host": 1, "port": 1})", link_part());
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().text(), "invalid type: integer `1`, expected a string");
}

// Some files name a variant by its index.
TEST(JsonTagged, TagByIndexWhereAccepted) {
  // Statics are destroyed in reverse order, so both records outlive the part built from them
  // below.
  static const Record<NoLink> none = Record<NoLink>::variant("Link::None");
  static const Record<TcpLink> tcp =
      Record<TcpLink>::variant("Link::Tcp", required("host", &TcpLink::host), required("port", &TcpLink::port));
  // An index counts the variants from zero in the order listed here: 1 is tcp, and 2 is the first
  // number out of range. Reordering the list would change which variant a number selects. Names
  // are still accepted beside the numbers.
  static const auto part = Tagged<Link>("Link", "type", variant("none", none), variant("tcp", tcp)).accepting_index();
  // An empty error marks a text that must be read, and such texts all describe the same link, host
  // "h" and port 1.
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {R"({"host": "h", "port": 1, "type": 1})", ""},
      {R"([1, "h", 1])", ""},
      {R"({"host": "h", "port": 1, "type": "tcp"})", ""},
      {R"({"type": 2})", "invalid value: integer `2`, expected variant index 0 <= i < 2 at line 1 column 10"},
      {R"({"type": true})", "invalid type: boolean `true`, expected variant identifier at line 1 column 13"},
      {R"({"type": "TCP"})", "unknown variant `TCP`, expected `none` or `tcp` at line 1 column 14"},
  };
  for (const auto& c : cases) {
    auto link = read_text(c.text, part);
    if (c.error.empty()) {
      ASSERT_TRUE(link) << c.text << ": " << link.error().text();
      EXPECT_EQ(*link, Link(TcpLink{"h", 1})) << c.text;
      auto tree = parse_value(c.text);
      ASSERT_TRUE(tree);
      EXPECT_EQ(read_value(*tree, part), Link(TcpLink{"h", 1})) << c.text;
      // The checks below expect a refusal, so an accepted case must not reach them.
      continue;
    }
    ASSERT_FALSE(link) << c.text;
    EXPECT_EQ(link.error().text(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace vemro::json::testing
