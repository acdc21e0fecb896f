/*
 * Checks how broken UTF-8 is replaced and how single sequences are measured. The first test runs
 * the same bytes through the converting, validating and appending functions, which must agree; the
 * second checks the length, validity and code point found at the start of a text.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace vemro::base {
namespace {

TEST(Utf8, ReplacesEachInvalidSequenceOnce) {
  struct Case {
    std::string_view bytes;
    std::string_view text;
  };
  const Case kCases[] = {
      {"plain", "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\xFF!", "a\xEF\xBF\xBD!"},
      // A cut sequence is one replacement; the byte that broke it starts afresh.
      {"\xE2\x82!", "\xEF\xBF\xBD!"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
      // Overlong forms, surrogates and values above U+10FFFF: one per byte.
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(utf8_lossy(c.bytes), c.text) << c.bytes;
    // No separate flag is needed: bytes are valid exactly when the lossy conversion leaves them
    // unchanged.
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.text) << c.bytes;
    // Starting from "x" shows that appending keeps what the string already holds.
    std::string appended = "x";
    append_utf8_lossy(c.bytes, appended);
    std::string expected = "x";
    expected += c.text;
    EXPECT_EQ(appended, expected) << c.bytes;
  }
}

TEST(Utf8, DecodesOneSequenceAtATime) {
  struct Case {
    std::string_view bytes;
    std::size_t length;
    bool valid;
    char32_t code;
  };
  const Case kCases[] = {
      {"a", 1, true, U'a'},
      {"\xC3\xA9!", 2, true, U'\u00E9'},
      {"\xE2\x80\xAF", 3, true, U'\u202F'},
      {"\xF0\x9F\x98\x80", 4, true, U'\U0001F600'},
      {"\xE2\x82!", 2, false, 0},     // cut: the longest valid start
      {"\xC0\xAF", 1, false, 0},      // overlong
      {"\xED\xA0\x80", 1, false, 0},  // surrogate
      {"\xFF", 1, false, 0},
  };
  for (const auto& c : kCases) {
    const Utf8Sequence sequence = utf8_sequence_at(c.bytes, 0);
    EXPECT_EQ(sequence.length, c.length) << c.bytes;
    EXPECT_EQ(sequence.valid, c.valid) << c.bytes;
    EXPECT_EQ(sequence.code, c.code) << c.bytes;
    const auto* p = reinterpret_cast<const unsigned char*>(c.bytes.data());
    // ASCII starts are left out of this check. For an invalid sequence this function gives 0,
    // whereas utf8_sequence_at gives the bytes covered by the replacement: for E2 82 followed by
    // "!", 0 against 2.
    if (*p >= 0x80) {
      EXPECT_EQ(valid_utf8_length(p, p + c.bytes.size()), c.valid ? c.length : 0) << c.bytes;
    }
  }
}

}  // namespace
}  // namespace vemro::base
