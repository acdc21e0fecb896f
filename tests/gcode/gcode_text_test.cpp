/*
 * Checks the text helpers for G-code: removing comments, fetching the first one, recognising
 * console commands and printing numbers. They work on characters rather than parsed words, so they
 * must also cope with unclosed or stray parentheses.
 */
#include "gcode/gcode_text.hpp"

#include <gtest/gtest.h>

namespace vemro::gcode {
namespace {

TEST(GcodeText, StripsComments) {
  struct Case {
    std::string_view line;
    std::string_view kept;
  };
  // Parentheses nest, so the comment in the first case ends at the second closing one. Only the
  // comment goes: the blanks on both sides of it stay, hence two blanks before Y2, while the ends
  // are trimmed, no-break space included.
  constexpr Case kCases[] = {
      {"G1 X10 (move (fast)) Y2 ; end", "G1 X10  Y2"},
      {"(only a comment)", ""},
      {"; only a comment", ""},
      {"(a (b) c)G1", "G1"},
      {"G0 X1 (never closed", "G0 X1"},
      {"G0 ) X1", "G0  X1"},
      {"G0 X1 ; (not) counted", "G0 X1"},
      {"\xC2\xA0 G0 X1 \t", "G0 X1"},
  };
  // The buffer starts dirty and is shared by the cases, so strip_comments has to replace its
  // content; appending would fail at the first case.
  std::string buffer = "left over from an earlier line";
  for (const auto& c : kCases) {
    EXPECT_EQ(strip_comments(c.line, buffer), c.kept) << c.line;
    EXPECT_EQ(buffer, c.kept) << c.line;
    EXPECT_EQ(strip_comments(c.line), c.kept) << c.line;
  }
}

TEST(GcodeText, FirstComment) {
  struct Case {
    std::string_view line;
    std::optional<std::string_view> comment;
  };
  // Whichever mark comes first decides: after a semicolon, parentheses are plain text. An empty
  // first comment gives no result, and the search does not move on to a later one, as G0 () ;
  // after shows.
  const Case kCases[] = {
      {"G0 X1 ; a (b)", "a (b)"},
      {"G0 (T1 end mill", "T1 end mill"},
      {"M6 T2 ( 6 mm flat ) ; second", "6 mm flat"},
      {"(first) (second)", "first"},
      {"G0 X1", std::nullopt},
      {"G0 X1 ;   ", std::nullopt},
      {"G0 () ; after", std::nullopt},
  };
  for (const auto& c : kCases) EXPECT_EQ(first_comment(c.line), c.comment) << c.line;
}

TEST(GcodeText, ConsoleWords) {
  struct Case {
    std::string_view line;
    bool console;
  };
  // Two letters in a row at the start make a console word, so md5sum passes in spite of its digit.
  // A letter followed by a digit, or by nothing, is G-code.
  constexpr Case kCases[] = {
      {"version", true}, {"  ls -s /sd", true}, {"config-get sd x", true}, {"md5sum /sd/a.nc", true},
      {"MEM", true},     {"G0 X1", false},      {"g0x1", false},           {"M3 S1000", false},
      {"X10", false},    {"$H", false},         {"(ls)", false},           {"G", false},
      {"", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(opens_with_console_word(c.line), c.console) << c.line;
}

TEST(GcodeText, FormatNumber) {
  struct Case {
    double value;
    std::string_view text;
  };
  // Numbers get at most three decimals, without trailing zeros or an exponent. 1.9996 rounds to
  // 2.000 and prints as 2; -0.0004 rounds to zero and must lose its minus sign too.
  constexpr Case kCases[] = {
      {10.5, "10.5"}, {2, "2"},       {-0.0004, "0"},   {-0.0, "0"},           {0.12345, "0.123"}, {1.9996, "2"},
      {100, "100"},   {-2.5, "-2.5"}, {1e6, "1000000"}, {-12.3456, "-12.346"}, {0.1, "0.1"},       {254.0 / 25.4, "10"},
  };
  for (const auto& c : kCases) EXPECT_EQ(format_number(c.value), c.text) << c.value;
  std::string line = "G0 X";
  append_number(line, -0.0001);
  EXPECT_EQ(line, "G0 X0");
}

}  // namespace
}  // namespace vemro::gcode
