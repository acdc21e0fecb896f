/*
 * Checks how a line is split into words of a letter and a number, and how code and sub-code are
 * taken from a word's value. The render helper turns a parse into one string, so a table can state
 * good and failed lines alike. A random test compares values with strtod, and the last test covers
 * the overload that fills a caller's list.
 */
#include "gcode/gcode_words.hpp"

#include <cstdlib>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace vemro::gcode {
namespace {

// The words as texts joined by blanks, or "<unreadable>".
std::string render(std::string_view line) {
  const auto words = parse_words(line);
  // The marker keeps a failed parse apart from a line that holds no words, which renders as an
  // empty string.
  if (!words) return "<unreadable>";
  std::string out;
  for (const Word& w : *words) {
    if (!out.empty()) out += ' ';
    out += w.text();
  }
  return out;
}

TEST(GcodeWords, SplitsLines) {
  struct Case {
    std::string_view line;
    std::string_view words;
  };
  // Blanks inside a number are dropped, so X 1 0 is X10, but a sign after a digit makes the line
  // unreadable. There are no exponents: X1e5 is X1 followed by the word E5. Quoted text counts as
  // 0 for the letter before it, or as P0 when no letter is waiting. A line that opens with $ reads
  // well and has no words.
  const Case kCases[] = {
      {"", ""},
      {"   \t", ""},
      {"$H", ""},
      {"  $J=G91 X1", ""},
      {"g1x10y-2.5", "G1 X10 Y-2.5"},
      {"X 1 0", "X10"},
      {"G1 X 1 0 Y2", "G1 X10 Y2"},
      {"X1e5", "X1 E5"},
      {"X- 1 .5", "X-1.5"},
      {"X1 - 2", "<unreadable>"},
      {"G1 X.5 Y1. Z+3", "G1 X0.5 Y1 Z3"},
      {"G01 X-.5 Y+.25", "G1 X-0.5 Y0.25"},
      {" \xC2\xA0G0 X1 ", "G0 X1"},
      {"G0\xC2\xA0X1", "G0 X1"},                   // no-break space between words
      {"\xE3\x80\x80G0 X1\xE2\x80\xAF", "G0 X1"},  // wide spaces at both ends
      {"M117 \"hello world\"", "M117 P0"},
      {"X\"abc\"Y2", "X0 Y2"},
      {"\"x\"", "P0"},
      {"X1-2", "<unreadable>"},
      {"G1 X", "<unreadable>"},
      {"XY1", "<unreadable>"},
      {"X-", "<unreadable>"},
      {"X+", "<unreadable>"},
      {"X--1", "<unreadable>"},
      {"X.", "<unreadable>"},
      {"G1 X1.2.3", "<unreadable>"},
      {"G1 X10 ; end", "<unreadable>"},
      {"G0 X\xC3\xA9", "<unreadable>"},
      {"M117 \"open", "<unreadable>"},
  };
  for (const auto& c : kCases) EXPECT_EQ(render(c.line), c.words) << '"' << c.line << '"';
}

TEST(GcodeWords, NumberTooLargeIsUnreadable) {
  // A 1 with 400 zeros is beyond the largest double, about 1.8e308, and must be refused rather
  // than become infinity. With 300 zeros it still fits.
  EXPECT_EQ(render("X1" + std::string(400, '0')), "<unreadable>");
  const auto big = parse_words("X1" + std::string(300, '0'));
  ASSERT_TRUE(big);
  EXPECT_EQ((*big)[0].value, 1e300);
}

// Values must be the correctly rounded doubles of their decimal text, as
// the C library reads them, whatever the number of digits.
TEST(GcodeWords, ValuesAreCorrectlyRounded) {
  // The fixed seed makes a failing number come up again on the next run.
  std::mt19937_64 random(7);
  std::uniform_int_distribution<int> digit(0, 9);
  std::uniform_int_distribution<int> length(1, 24);
  std::vector<Word> words;
  for (int i = 0; i < 20000; ++i) {
    std::string number = i % 2 ? "-" : "";
    // This gives 0 to 7 digits before the point, so some numbers start with the point itself. The
    // 1 to 24 digits after it ensure there is a digit at all, and take many numbers past the 17 or
    // so that a double can tell apart.
    const int before = length(random) % 8;
    const int after = length(random);
    for (int k = 0; k < before; ++k) number += static_cast<char>('0' + digit(random));
    number += '.';
    for (int k = 0; k < after; ++k) number += static_cast<char>('0' + digit(random));
    ASSERT_TRUE(parse_words("X" + number, words)) << number;
    // The comparison is exact, so an error in the last bit fails.
    EXPECT_EQ(words[0].value, std::strtod(number.c_str(), nullptr)) << number;
  }
}

TEST(GcodeWords, CodeAndSubCode) {
  struct Case {
    double value;
    uint32_t code;
    uint32_t sub;
  };
  // The sub-code is the fraction in tenths, rounded: as a double, 38.3 lies just under its decimal
  // value, and cutting off would give 2. Rounding does not carry into the code, so 1.96 gives 1
  // and 10. The sign is ignored, and a code too large for 32 bits stops at the largest value.
  constexpr Case kCases[] = {
      {38.2, 38, 2}, {38.3, 38, 3}, {43.1, 43, 1},         {1, 1, 0}, {-1, 1, 0}, {92.1, 92, 1},
      {0.05, 0, 1},  {1.96, 1, 10}, {5e9, 4294967295u, 0},
  };
  for (const auto& c : kCases) {
    const Word w{'G', c.value};
    EXPECT_EQ(w.code(), c.code) << c.value;
    EXPECT_EQ(w.sub_code(), c.sub) << c.value;
  }
  EXPECT_TRUE((Word{'G', 54}).is('G', 54));
  EXPECT_FALSE((Word{'G', 54.1}).is('G', 54));
  EXPECT_FALSE((Word{'M', 54}).is('G', 54));
}

TEST(GcodeWords, ReusedListIsClearedAndEmptiedOnFailure) {
  std::vector<Word> words;
  ASSERT_TRUE(parse_words("G0 X1 Y2", words));
  EXPECT_EQ(words.size(), 3u);
  ASSERT_TRUE(parse_words("m3", words));
  EXPECT_EQ(words, (std::vector<Word>{{'M', 3}}));
  // G0 was readable before X? failed, yet the list must end up empty, so that no caller runs half
  // a line.
  EXPECT_FALSE(parse_words("G0 X?", words));
  EXPECT_TRUE(words.empty());
}

}  // namespace
}  // namespace vemro::gcode
