// The checks of a macro before it is offered or sent.
#include "station/macro_check.hpp"

#include <gtest/gtest.h>

#include "support/language_scope.hpp"

namespace vemro::station {
namespace {

// Runs check_macro and needs_spindle_confirmation on small macros built in place. check_macro
// returns its problems as sentences in the language in force, so a LanguageScope must be alive
// before the texts are compared; the confirmation check gives a plain yes or no and needs none.
TEST(MacroCheck, LinesThatCannotGoOutAsTheyAreAreQuotedUntrimmedAndCut) {
  vemro::testing::LanguageScope english("en");
  struct Case {
    std::string_view commands;
    std::vector<std::string> problems;
  };
  // 16 characters and 300 more make 316, over the 255 allowed; the message quotes only the first
  // 40.
  const std::string long_line = "G1 X1 Y2 F300 ; " + std::string(300, 'a');
  const Case cases[] = {
      {"G0 X1\r\nG0 Y2", {}},
      {"G0 X1\t", {}},  // trimmed away
      {"G0\tX1", {"“G0\tX1” cannot be sent as is (tab, control character or more than 255 characters)."}},
      {"G0 X1\n\nG0 Y1", {"“” cannot be sent as is (tab, control character or more than 255 characters)."}},
      {long_line,
       {"“G1 X1 Y2 F300 ; aaaaaaaaaaaaaaaaaaaaaaaa” cannot be sent as is (tab, control character or more than 255 "
        "characters)."}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_macro({"m", std::string(c.commands), std::nullopt}), c.problems) << c.commands;
  }
  vemro::testing::LanguageScope french("fr");
  EXPECT_EQ(check_macro({"m", "G0\tX1", std::nullopt}),
            std::vector<std::string>{
                "« G0\tX1 » ne peut pas partir telle quelle (tabulation, caractère de commande ou plus de 255 "
                "caractères)."});
}

TEST(MacroCheck, ProtectedLinesAndTheMacrosOwnProblemsComeFirst) {
  vemro::testing::LanguageScope english("en");
  const auto problems = check_macro({"", "$RST=*", std::nullopt});
  // Stops the test here on a shorter list, since the next line reads the second entry.
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_NE(problems[1].find("$RST"), std::string::npos) << problems[1];
}

TEST(MacroCheck, CycleStartOrTheSpindleNeedsAConfirmation) {
  struct Case {
    std::string_view commands;
    bool needs;
  };
  // A spindle start counts on a later line as well, but not inside a parenthesised comment, and M5
  // only stops the spindle.
  constexpr Case kCases[] = {
      {"~", true}, {"G0 X1\nM3 S1000", true}, {"M4", true}, {"G0 X1 (M3)", false}, {"M5\nG0 Z5", false}};
  for (const Case& c : kCases) {
    EXPECT_EQ(needs_spindle_confirmation({"m", std::string(c.commands), std::nullopt}), c.needs) << c.commands;
  }
}

}  // namespace
}  // namespace vemro::station
