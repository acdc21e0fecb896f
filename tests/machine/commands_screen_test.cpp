/*
 * Checks how a typed line is screened before it goes to the controller: whether it needs a
 * confirmation, what a reset line would erase, whether it can be sent as one line, and whether it
 * is refused as belonging elsewhere. Commands are recognised whatever their case and blanks, and
 * one that stands only in a comment does not count. The refusals quote the line back to the user
 * in the language in force.
 */
#include "machine/commands_screen.hpp"

#include <string>

#include <gtest/gtest.h>

#include "machine/machine_harness.hpp"

namespace vemro::driver::commands {
namespace {

using machine::ConfirmAction;
using machine::testing::ScopedLanguage;

TEST(ConsoleConfirmation, AsksWhereTheDedicatedCommandsAsk) {
  struct Case {
    std::string_view line;
    std::optional<ConfirmAction> expected;
  };
  // A cycle start asks as a spindle command does, since resuming can set the spindle turning
  // again. For a startup line the part after "=" is examined: M3 or M4 there asks, while "(M3)G21"
  // does not, its M3 being a comment. "$F" and "$RST" without "=" start or erase nothing and do
  // not ask.
  const Case cases[] = {
      {"~", ConfirmAction::SpindleCommand},
      {" ~ ", ConfirmAction::SpindleCommand},
      {"M3 S12000", ConfirmAction::SpindleCommand},
      {"g0 x1 m4 (go)", ConfirmAction::SpindleCommand},
      {"$RST=*", ConfirmAction::ResetController},
      {"$rst = #", ConfirmAction::ResetController},
      {"$RST=$", ConfirmAction::ResetController},
      {"$F=/job.nc", ConfirmAction::StartJob},
      {"$SD/Run=/job.nc", ConfirmAction::StartJob},
      {"$N0=M3 S24000", ConfirmAction::SpindleCommand},
      {"$n1 = g0 m4", ConfirmAction::SpindleCommand},
      {"$N0=G21 G90", std::nullopt},
      {"$N0=(M3)G21", std::nullopt},
      {"$N", std::nullopt},
      {"$F", std::nullopt},
      {"$RST", std::nullopt},
      {"G0 X10 ; M3", std::nullopt},
      {"M5", std::nullopt},
      {"$H", std::nullopt},
      {"!", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(console_confirmation(c.line), c.expected) << c.line;
}

TEST(ConsoleConfirmation, TellsWhatAResetLineErases) {
  EXPECT_EQ(erased_by("$RST=$"), EraseKind::Settings);
  EXPECT_EQ(erased_by(" $rst=# "), EraseKind::Parameters);
  EXPECT_EQ(erased_by("$RST = *"), EraseKind::Everything);
  // Only "$", "#" and "*" are known after "$RST="; another character gives no kind and not a
  // guess.
  EXPECT_EQ(erased_by("$RST=&"), std::nullopt);
  EXPECT_EQ(erased_by("$X"), std::nullopt);
  // Writing a kind as a line and reading it back must give the same kind. A new EraseKind has to
  // be added to this list by hand to be covered.
  for (const auto kind : {EraseKind::Settings, EraseKind::Parameters, EraseKind::Everything}) {
    EXPECT_EQ(erased_by(erase_line(kind)), kind);
  }
}

TEST(SendableLine, HoldsOneLineOfPrintableAscii) {
  EXPECT_TRUE(sendable_line("G0 X1"));
  // The limit is 255 characters: that many pass and one more is refused.
  EXPECT_TRUE(sendable_line(std::string(255, 'G')));
  EXPECT_FALSE(sendable_line(std::string(256, 'G')));
  EXPECT_FALSE(sendable_line(""));
  // A line break inside would reach the controller as two commands, the second never screened. The
  // next two rows are just outside printable ASCII: 0x7f is the delete character, and "é" takes
  // bytes above it.
  EXPECT_FALSE(sendable_line("G0\nM3"));
  EXPECT_FALSE(sendable_line("G0 X1\x7f"));
  EXPECT_FALSE(sendable_line("G0 X1 (é)"));
}

TEST(ProtectedLines, RefuseErasingStartupLinesAndManufacturerSettings) {
  ScopedLanguage english("en");
  struct Case {
    std::string_view line;
    std::string_view refusal;  // empty: passes
  };
  // The quoted line loses its outer blanks but keeps its inner ones, while the number is read
  // without them: "1 0 0" is $100, and a no-break space and a plus sign before 5 still give $5.
  // 4294967296 is 2^32, one more than 32 bits hold; it must not wrap round to $0, and the line
  // passes. In the last row the "$110" after the semicolon is a comment, so $200 decides.
  const Case cases[] = {
      {"$rst=*",
       "“$rst=*” erases controller settings: use “Reset” in the machine settings, which "
       "asks for confirmation."},
      {" $N0 = G20 ",
       "“$N0 = G20” changes the controller startup lines, run at every reset: do it "
       "from the console."},
      {"$ 1 0 0 = 80",
       "“$ 1 0 0 = 80” writes a manufacturer setting ($100): use the machine "
       "settings, manufacturer settings section."},
      {"$\u00a0+5=1",
       "“$\u00a0+5=1” writes a manufacturer setting ($5): use the machine settings, "
       "manufacturer settings section."},
      {"$110=5000", ""},
      {"$H", ""},
      {"$", ""},
      {"$N", ""},
      {"G0 X1", ""},
      {"; $RST=*", ""},
      {"$x=5", ""},
      {"$4294967296=1", ""},
      {"$200=1 ; $110",
       "“$200=1 ; $110” writes a manufacturer setting ($200): use the machine settings, "
       "manufacturer settings section."},
  };
  for (const auto& c : cases) {
    const auto result = refuse_protected_lines(c.line);
    if (c.refusal.empty()) {
      // The streamed message is evaluated only when the expectation fails, which is when there is
      // an error to read.
      EXPECT_TRUE(result) << c.line << ": " << result.error();
    } else {
      ASSERT_FALSE(result) << c.line;
      EXPECT_EQ(result.error(), c.refusal);
    }
  }
}

TEST(ProtectedLines, RefuseInFrench) {
  ScopedLanguage french("fr");
  EXPECT_EQ(refuse_protected_lines("$RST=$").error(),
            "« $RST=$ » efface des réglages du contrôleur : passez par « Remise à zéro » des réglages "
            "machine, qui demande une confirmation.");
}

}  // namespace
}  // namespace vemro::driver::commands
