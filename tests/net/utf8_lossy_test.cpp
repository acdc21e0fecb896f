#include "net/utf8_lossy.hpp"

#include <gtest/gtest.h>

namespace vemro::net {
namespace {

TEST(Utf8Lossy, ReplacesEachInvalidSequenceOnce) {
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
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.text) << c.bytes;
  }
}

}  // namespace
}  // namespace vemro::net
