/*
 * Checks which language codes count as English and that text() and format() pick their wording by
 * that shared setting.
 */
#include "i18n/language.hpp"

#include <gtest/gtest.h>

#include "i18n/text.hpp"

namespace vemro::i18n {
namespace {

// Relies on no set_language call having run before it in the process, so it has to stay ahead of
// the tests below.
TEST(Language, StartsFrench) {
  EXPECT_FALSE(is_english());
  EXPECT_FALSE(profiles::is_english());
  EXPECT_EQ(text("bonjour", "hello"), "bonjour");
}

TEST(Language, CodeRule) {
  struct Case {
    std::string_view code;
    bool english;
  };
  // The code counts as English when it begins with "en" in either case after white space,
  // Unicode's included, is trimmed.
  constexpr Case kCases[] = {
      {"en", true},
      {"EN", true},
      {"  en-GB \t", true},
      {"english", true},
      {"en_US.UTF-8", true},
      {"\xC2\xA0"
       "En\xE3\x80\x80",
       true},
      {"fr", false},
      {"fr-FR", false},
      {"", false},
      {"   ", false},
      {"e", false},
      {"de", false},
      {"xen", false},
  };
  for (const auto& c : kCases) {
    set_language(c.code);
    EXPECT_EQ(is_english(), c.english) << '"' << c.code << '"';
    EXPECT_EQ(profiles::is_english(), is_english()) << '"' << c.code << '"';
  }
}

TEST(Language, FormatPicksByFlag) {
  set_language("en");
  EXPECT_EQ(format("ligne {}", "line {}", 12), "line 12");
  set_language("fr");
  EXPECT_EQ(format("ligne {}", "line {}", 12), "ligne 12");
}

}  // namespace
}  // namespace vemro::i18n
