/*
 * Pins down the exact text the JSON writer produces, from single numbers and strings up to a
 * nested document. The number and escape tests call the text functions directly, while the layout
 * test drives a Writer through begin, key, value and end calls in the order the text comes out.
 * Output goes into a string the test owns, which is compared whole, so a stray blank or comma
 * fails.
 */
#include "json/writer.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "json/number_text.hpp"

namespace vemro::json {
namespace {

TEST(JsonWriter, NumberText) {
  struct Case {
    double value;
    std::string_view text;
  };
  // The rows sit on both sides of each change of notation: 0.00001 stays plain but 0.000001
  // becomes 1e-6, and 1e15 stays plain but 1e16 becomes 1e+16. Plain whole numbers keep ".0", and
  // JSON has no notation for NaN or infinity, hence null.
  const Case cases[] = {
      {300, "300.0"},
      {3.5, "3.5"},
      {0.01, "0.01"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {0.00000015, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.5, "-2.5"},
      {123456.789, "123456.789"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(number_text(c.value), c.text) << c.value;
  // Unlike number_text, this form has no plus sign in the exponent; whole numbers still get ".0".
  EXPECT_EQ(found_number_text(1e16), "1e16");
  EXPECT_EQ(found_number_text(23), "23.0");
}

TEST(JsonWriter, StringEscapes) {
  std::string out;
  append_string(out, "a\"b\\c\nd\te\x01\x1f/\x7f\b\f\ré");
  // DEL stands in an ordinary literal between the raw ones, because a raw literal would hold the
  // four characters of its escape instead of the byte.
  EXPECT_EQ(out, R"("a\"b\\c\nd\te\u0001\u001f/)"
                 "\x7f"
                 R"(\b\f\ré")");
}

TEST(JsonWriter, EscapesFoundAtEveryPlaceOfALongText) {
  // Long texts are scanned a word at a time: a byte to escape must be found
  // wherever it stands, and one that needs none (a blank, DEL, a UTF-8 lead
  // byte) passes as it is.
  const std::pair<char, std::string_view> cases[] = {
      {'"', R"(\")"}, {'\\', R"(\\)"}, {'\n', R"(\n)"},  {'\x1f', R"(\u001f)"}, {'\0', R"(\u0000)"},
      {' ', " "},     {'!', "!"},      {'\x7f', "\x7f"}, {'\xc3', "\xc3"},      {'#', "#"},
  };
  const std::string plain = "G1 X12.5 Y-3 Z0.25 F1200 S900";
  for (const auto& [byte, written] : cases) {
    for (std::size_t at = 0; at < plain.size(); ++at) {
      std::string text = plain;
      // With '\0' the string keeps its 29 bytes, so the text after the zero must still be written.
      text[at] = byte;
      std::string out;
      append_string(out, text);
      const std::string expected = '"' + plain.substr(0, at) + std::string(written) + plain.substr(at + 1) + '"';
      // Printed as a number, since a control byte would not show in the failure message.
      EXPECT_EQ(out, expected) << static_cast<int>(byte) << " at " << at;
    }
  }
}

TEST(JsonWriter, PrettyAndCompactLayouts) {
  const auto write = [](Writer w) {
    w.begin_object();
    w.key("id");
    w.string("");
    w.key("connection");
    w.begin_object();
    w.key("type");
    w.string("serial");
    w.key("port");
    w.null();
    w.key("baud");
    w.integer(std::uint32_t{115200});
    w.key("dtr");
    w.boolean(true);
    w.end_object();
    w.key("work_area");
    w.begin_array();
    w.number(300);
    w.number(-1e-7);
    w.integer(-3);
    w.end_array();
    w.key("none");
    // Closed with nothing inside, it must stay "{}" on one line even in the pretty layout.
    w.begin_object();
    w.end_object();
    w.key("list");
    w.begin_array();
    w.begin_array();
    w.end_array();
    w.begin_object();
    w.key("a");
    w.integer(1);
    w.end_object();
    w.end_array();
    w.end_object();
  };
  std::string pretty;
  write(Writer::pretty(pretty));
  EXPECT_EQ(pretty,
            "{\n"
            "  \"id\": \"\",\n"
            "  \"connection\": {\n"
            "    \"type\": \"serial\",\n"
            "    \"port\": null,\n"
            "    \"baud\": 115200,\n"
            "    \"dtr\": true\n"
            "  },\n"
            "  \"work_area\": [\n"
            "    300.0,\n"
            "    -1e-7,\n"
            "    -3\n"
            "  ],\n"
            "  \"none\": {},\n"
            "  \"list\": [\n"
            "    [],\n"
            "    {\n"
            "      \"a\": 1\n"
            "    }\n"
            "  ]\n"
            "}");
  // Starts non-empty to show that the writer appends and keeps what the string already holds.
  std::string compact = "prefix ";
  write(Writer::compact(compact));
  EXPECT_EQ(compact, R"(prefix {"id":"","connection":{"type":"serial","port":null,"baud":115200,"dtr":true},)"
                     R"("work_area":[300.0,-1e-7,-3],"none":{},"list":[[],{"a":1}]})");
  std::string empty;
  Writer w = Writer::pretty(empty, "    ");
  w.begin_array();
  w.end_array();
  EXPECT_EQ(empty, "[]");
}

}  // namespace
}  // namespace vemro::json
