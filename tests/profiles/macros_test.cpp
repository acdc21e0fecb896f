/*
 * Exercises the macro functions on short command texts and compares their results with fixed
 * tables. A macro's text is split into trimmed lines, blank and comment-only ones are left out,
 * and the spindle check then looks for M3 or M4 among the words outside comments. Validation
 * messages and default macro names depend on the current language, so those tests open a language
 * scope before they call anything. Coordinate formatting must not depend on the language, which is
 * why it runs under French.
 */
#include "profiles/macros.hpp"

#include <gtest/gtest.h>

#include "support/language_scope.hpp"

namespace vemro::macros {
namespace {

using profiles::Macro;
using vemro::testing::LanguageScope;
using Lines = std::vector<std::string>;

// The name defaults to a non-blank one, so a test about commands alone gets no complaint about a
// missing name.
Macro macro(std::string commands, std::string name = "m") { return Macro{std::move(name), std::move(commands), {}}; }

TEST(MacroLines, SplitTrimAndFilter) {
  struct Case {
    std::string_view commands;
    Lines lines;
  };
  // An unclosed parenthesis does not make a line a comment: "(open G0 X1" is kept as a command,
  // while "(all in parentheses)" is left out. A trailing "; after" stays part of its line.
  const Case kCases[] = {
      {"G0 X1\r\n  M3 S1000 \n", {"G0 X1", "M3 S1000"}},
      {"\n; comment\n(all in parentheses)\n", {}},
      {"G0 X1", {"G0 X1"}},  // a last line without LF counts
      {"(open G0 X1\nG0 X1 ; after\n", {"(open G0 X1", "G0 X1 ; after"}},
      {"\xC2\xA0$H\xE3\x80\x80\r", {"$H"}},  // Unicode blanks trimmed
      {"G1 (a) X2 (b)", {"G1 (a) X2 (b)"}},
  };
  for (const Case& c : kCases) EXPECT_EQ(command_lines(macro(std::string(c.commands))), c.lines) << c.commands;

  EXPECT_FALSE(is_command_line(""));
  EXPECT_FALSE(is_command_line("; x"));
  EXPECT_FALSE(is_command_line("()"));
  EXPECT_TRUE(is_command_line("("));
  EXPECT_TRUE(is_command_line("(x) G0"));
}

TEST(MacroLines, StartsSpindle) {
  struct Case {
    std::string_view commands;
    bool starts;
  };
  // The number after M is compared by value, so "m03", "M4.0" and "M3." count, but "M30" and
  // "M3.5" do not. Words need no blank between them ("M5M3"), yet a blank inside a word breaks it
  // ("M 3"). An unclosed parenthesis hides the rest of its line, M3 included.
  constexpr Case kCases[] = {
      {"M3", true},
      {"m03", true},
      {"M4.0", true},
      {"G0 X1 M3", true},
      {"G0 X1\r\n  M3 S1000 \n", true},
      {"M30", false},
      {"M3.5", false},
      {"M5", false},
      {"(M3)", false},
      {"G0 ; M3", false},
      {"(open M3", false},
      {"M 3", false},
      {"G0 (x) M4 (y)", true},
      {"(x) M4 (y)", false},
      {"M3(", true},
      {"; M3\nM4", true},
      {"M3.", true},
      {"M.", false},
      {"M5M3", true},
      {"M3.0.1", false},
  };
  for (const Case& c : kCases) EXPECT_EQ(starts_spindle(macro(std::string(c.commands))), c.starts) << c.commands;
}

TEST(MacroValidate, MessagesInOrderAndLanguage) {
  LanguageScope english("en");
  EXPECT_TRUE(macro("G0 X0").validate().empty());
  EXPECT_EQ(macro("\n;x\n(y)", " \t").validate(), (Lines{"Give the macro a name.", "The macro contains no command."}));
  EXPECT_EQ(macro("G0 X0 (é)").validate(),
            Lines{"The macro contains non-ASCII characters: GRBL could take them for real-time commands."});
  // The checks do not stop at the first failure: a blank name, no command and a non-ASCII byte
  // give three messages, even though that byte stands in a comment.
  EXPECT_EQ(macro("(é)", "").validate().size(), 3u);

  // Opened while the English scope is still alive; the innermost scope decides the language of the
  // messages.
  LanguageScope french("fr");
  EXPECT_EQ(macro("(é)", "").validate(),
            (Lines{"Donnez un nom à la macro.", "La macro ne contient aucune commande.",
                   "La macro contient des caractères non ASCII : GRBL pourrait les prendre pour des commandes "
                   "temps réel."}));
}

TEST(DefaultMacros, NamedInTheLanguageOfTheCall) {
  const Lines english = {"Top of travel", "Back to work zero", "Settings and state"};
  const Lines french = {"Haut de la course", "Retour au zéro pièce", "Réglages et état"};
  for (const auto& [code, names] : {std::pair{"en", english}, std::pair{"fr", french}}) {
    LanguageScope language(code);
    // Built again under each language, since the names are chosen during the call; the commands
    // below must be the same in both.
    const std::vector<Macro> macros = default_macros();
    ASSERT_EQ(macros.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(macros[i].name, names[i]);
      EXPECT_EQ(macros[i].shortcut, std::nullopt);
      EXPECT_TRUE(macros[i].validate().empty()) << macros[i].name;
    }
    EXPECT_EQ(macros[0].commands, "G21 G53 G0 Z-1");
    EXPECT_EQ(macros[1].commands, "G21 G53 G0 Z-1\nG21 G90 G0 X0 Y0");
    EXPECT_EQ(command_lines(macros[2]), (Lines{"$$", "$#", "$G"}));
  }
}

TEST(FormatCoord, ThreeDecimalsTrimmedWithAPoint) {
  LanguageScope french("fr");  // never a comma
  struct Case {
    double value;
    std::string_view text;
  };
  // Zeros are trimmed after the point only, so 100 stays "100". A value that rounds to zero loses
  // its sign: -0.0004 gives "0". 0.0625 lies exactly between two results and goes to the even
  // digit, "0.062".
  constexpr Case kCases[] = {
      {12.5, "12.5"},     {-3.0, "-3"},   {100.0, "100"}, {0.0004, "0"},     {-0.0004, "0"},
      {1.23456, "1.235"}, {-0.5, "-0.5"}, {-0.0, "0"},    {0.0625, "0.062"}, {10.0, "10"},
  };
  for (const Case& c : kCases) EXPECT_EQ(format_coord(c.value), c.text) << c.value;
}

}  // namespace
}  // namespace vemro::macros
