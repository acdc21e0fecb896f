/*
 * Checks that trim removes Unicode white space from both ends of UTF-8 text, multi-byte characters
 * included, and leaves inner blanks alone.
 */
#include "i18n/trim.hpp"

#include <gtest/gtest.h>

namespace vemro::i18n {
namespace {

TEST(Trim, UnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // The last row guards against cutting into a multi-byte character: é keeps both its bytes.
  constexpr Case kCases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b  ", "a b"},
      {"\xC2\xA0"
       "x"
       "\xE2\x80\xAF",
       "x"},
      {"\xE3\x80\x80\xE2\x81\x9F"
       "x\xC2\x85\xE1\x9A\x80",
       "x"},
      {"\xE2\x80\x8A"
       "x"
       "\xE2\x80\x8B",
       "x\xE2\x80\x8B"},  // U+200B is not white space
      {"\xC3\xA9", "\xC3\xA9"},
  };
  for (const auto& c : kCases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vemro::i18n
