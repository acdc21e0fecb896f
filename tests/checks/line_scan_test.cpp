/*
 * Checks that LineScanner splits a text into lines and reports, for each line, which kinds of byte
 * it holds. One test compares it with lines written out by hand; the other drives it in step with
 * LineCursor over random texts and takes the expected kinds from plain_kinds, a slow scan that
 * handles one byte at a time. Both scanners hand out views into the text they were given, so the
 * text must outlive them.
 */
#include "checks/line_scan.hpp"

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "checks/preflight_lines.hpp"
#include "checks/preflight_screen.hpp"

namespace vemro::preflight {
namespace {

// The kinds of byte of a line, one byte at a time.
uint8_t plain_kinds(std::string_view line) {
  uint8_t kinds = 0;
  for (const char c : line) {
    if (c == '(' || c == ')' || c == ';') kinds |= kCommentBytes;
    // The cast matters where char is signed: 0xC3 would otherwise arrive as a negative number.
    if (!realtime_plain_byte(static_cast<unsigned char>(c))) kinds |= kRealtimeBytes;
  }
  return kinds;
}

TEST(LineScan, KindsOfByteOfEachLine) {
  struct Case {
    std::string_view text;
    std::vector<std::pair<std::string_view, uint8_t>> lines;
  };
  const Case cases[] = {
      {"", {}},
      {"G1 X1\n", {{"G1 X1", 0}}},
      {"G0\tZ5 (clear)\r\nG1 X1 ; end\rM3 ~\n\nG0 X1\xC3\xA0", {{"G0\tZ5 (clear)", kCommentBytes},
                                                               {"G1 X1 ; end", kCommentBytes},
                                                               {"M3 ~", kRealtimeBytes},
                                                               {"", 0},
                                                               {"G0 X1\xC3\xA0", kRealtimeBytes}}},
      // A line end as the 16th byte, and kinds of byte just after it.
      {"G1 X10.25 Y3.125\n!(G1 X10.25 Y3.1\r\n", {{"G1 X10.25 Y3.125", 0}, {"!(G1 X10.25 Y3.1", 3}}},
      {"G1 X1 Y2 Z3 F100 S12000 (a long line: past one step)\n", {{"G1 X1 Y2 Z3 F100 S12000 (a long line: past "
                                                                  "one step)",
                                                                  kCommentBytes}}},
      {std::string_view("G1\0X1\x7F\n", 7), {{std::string_view("G1\0X1\x7F", 6), kRealtimeBytes}}},
  };
  for (const Case& c : cases) {
    LineScanner scanner(c.text);
    std::vector<std::pair<std::string_view, uint8_t>> lines;
    for (ScannedLine line; scanner.next(line);) lines.emplace_back(line.text, line.bytes);
    EXPECT_EQ(lines, c.lines) << c.text;
  }
}

// Random texts of the bytes that matter, at every offset against the
// sixteen-byte steps: the same lines as LineCursor, and the same kinds as a
// scan byte by byte.
TEST(LineScan, AgreesWithTheLineCursorOnRandomTexts) {
  // The NUL is appended apart because a string built from a literal stops at the first one. Line
  // ends fill 4 of the 24 places, so CR LF pairs and empty lines turn up.
  const std::string alphabet = std::string("G1X. \t\n\r\n\r();!~?\x7F\x80\xC3\xA0\x1F\x20\x7E") + '\0';
  std::mt19937_64 rng(16);
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<size_t> length(0, 100);
  std::uniform_int_distribution<int> plain(0, 3);
  int lines_seen = 0;
  for (int text_number = 0; text_number < 3000; ++text_number) {
    std::string text;
    for (size_t n = length(rng); n > 0; --n) text += plain(rng) == 0 ? alphabet[pick(rng)] : 'Y';
    LineScanner scanner(text);
    LineCursor cursor(text);
    ScannedLine scanned;
    for (std::string_view expected; cursor.next(expected); ++lines_seen) {
      ASSERT_TRUE(scanner.next(scanned)) << text;
      // Comparing addresses pins the place in the text; equal content alone would let one empty
      // line pass for another.
      ASSERT_EQ(scanned.text.data(), expected.data()) << text;
      ASSERT_EQ(scanned.text, expected) << text;
      ASSERT_EQ(scanned.bytes, plain_kinds(expected)) << text;
    }
    EXPECT_FALSE(scanner.next(scanned)) << text;
  }
  // Guards against a generator that makes too few line ends to prove anything.
  EXPECT_GT(lines_seen, 5000);
}

}  // namespace
}  // namespace vemro::preflight
