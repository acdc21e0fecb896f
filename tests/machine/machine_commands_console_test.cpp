// Console lines: real-time characters, confirmations, gates, the work-zero
// note and the reads that follow offset changes.
#include <string>

#include <gtest/gtest.h>

#include "machine/job_harness.hpp"
#include "machine/machine.hpp"
#include "machine/machine_harness.hpp"

namespace vemro::machine {
namespace {

using namespace testing;

TEST(ConsoleLine, RealTimeCharactersGoAtOnceAndNothingElseIsQueued) {
  FakeController c;
  Machine& m = c.machine();
  c.run({
      act([](Machine& m) { EXPECT_TRUE(m.send_command(" ? ")); }),
      sent("?"),
      act([](Machine& m) { EXPECT_TRUE(m.send_command("!")); }),
      sent("!"),
      no_notices(),
  });
  EXPECT_TRUE(m.pending().empty());
  EXPECT_TRUE(m.in_flight().empty());
}

// A line that could not go as it stands is refused at once, naming the
// byte at fault, rather than accepted and dropped when its turn comes.
TEST(ConsoleLine, RefusesWhatCannotGoAsOneLineOfText) {
  struct Case {
    std::string line;
    std::string_view byte;  // empty: the value is wrong as a whole
  };
  const Case cases[] = {
      {std::string(256, 'G'), ""},      {" \t ", ""},       {"G0 X1\nM3", "0x0A"},
      {"G0 X1 (\x18)", "0x18"},  // a control byte, even in a comment
      {"G0 X1 \xC3\xA9", "0xC3"},       {"G0 X1 !", "“!”"}, {"M5 ~", "“~”"},
      {"$J=G91 X1 F100 (now?)", "“?”"},  // a '$' line has no comments
  };
  FakeController c;
  Machine& m = c.machine();
  const auto prompt = m.ask_confirmation(ConfirmAction::SpindleCommand);
  for (const auto& k : cases) {
    for (const auto& result :
         {m.send_command(k.line), m.send_command_confirmed(k.line, prompt.token, ConfirmAction::SpindleCommand)}) {
      ASSERT_FALSE(result) << escaped(k.line);
      EXPECT_EQ(result.error().kind, CommandError::InvalidValue) << escaped(k.line);
      EXPECT_EQ(result.error().text(),
                k.byte.empty() ? std::string("invalid value")
                               : "invalid value: the byte " + std::string(k.byte) +
                                     " cannot go inside a line: the controller would act on it at once or end "
                                     "the line there. Remove it (a real-time command is sent on its own)")
          << escaped(k.line);
    }
  }
  {
    ScopedLanguage french("fr");
    EXPECT_EQ(m.send_command("G0 X1 !").error().text(),
              "valeur invalide : l'octet « ! » ne peut pas partir dans une ligne : le contrôleur l'exécuterait "
              "aussitôt ou y couperait la ligne. Retirez-le (une commande temps réel s'envoie seule)");
  }
  c.run({nothing_sent(), no_notices()});
  // Blanks around the line go; so does a comment holding a real-time byte.
  EXPECT_TRUE(m.send_command(std::string(254, ' ') + "$X" + std::string(10, ' ')));
  EXPECT_TRUE(m.send_command("G0 X1 (go!)"));
  c.run({sent("$X\nG0 X1\n")});
}

TEST(ConsoleLine, LinesThatDedicatedCommandsConfirmNeedAConfirmation) {
  // The console is not a way around the confirmations of the spindle, card
  // file and erase commands.
  FakeController c;
  Machine& m = c.machine();
  c.run({feed(0, "<Hold:0|MPos:0,0,0>\n")});
  for (const char* line :
       {"~", "M3 S1000", "g0 x1 m4", "$RST=*", "$rst=$", "$F=/job.nc", "$SD/Run=/job.nc", "$N0=M3 S24000"}) {
    EXPECT_EQ(m.send_command(line), refused(CommandError::ConfirmationRequired)) << line;
  }
  EXPECT_EQ(m.send_command("$RST=*").error().text(), "this command starts the spindle: a confirmation is required");
  c.run({nothing_sent(), no_notices()});
  // A startup line that does not start the spindle needs none.
  EXPECT_TRUE(m.send_command("$N0=G21"));
  c.run({sent("$N0=G21\n")});
}

TEST(ConsoleLine, ConfirmedLinesTakeTheConfirmationOfWhatTheyDo) {
  struct Case {
    const char* line;
    ConfirmAction action;
    const char* sent;
  };
  const Case cases[] = {
      {"M3 S1000", ConfirmAction::SpindleCommand, "M3 S1000\n"},
      {"~", ConfirmAction::SpindleCommand, "~"},
      {"$N0=M3 S24000", ConfirmAction::SpindleCommand, "$N0=M3 S24000\n"},
      {"$F=/job.nc", ConfirmAction::StartJob, "$F=/job.nc\n"},
      {"$SD/Run=/job.nc", ConfirmAction::StartJob, "$SD/Run=/job.nc\n"},
      {"$RST=$", ConfirmAction::ResetController, "$RST=$\n$$\n$#\n"},
  };
  for (const auto& c : cases) {
    FakeController fake;
    Machine& m = fake.machine();
    // A token asked for the spindle does not erase data or run a file.
    if (c.action != ConfirmAction::SpindleCommand) {
      const auto other = m.ask_confirmation(ConfirmAction::SpindleCommand);
      EXPECT_EQ(m.send_command_confirmed(c.line, other.token, ConfirmAction::SpindleCommand),
                refused(CommandError::ConfirmationMissing))
          << c.line;
    }
    const auto prompt = m.ask_confirmation(c.action);
    EXPECT_TRUE(m.send_command_confirmed(c.line, prompt.token, c.action)) << c.line;
    fake.run({sent(c.sent)});
    // A token serves once.
    EXPECT_EQ(m.send_command_confirmed(c.line, prompt.token, c.action), refused(CommandError::ConfirmationMissing))
        << c.line;
  }
}

TEST(ConsoleLine, ErasingParametersFromTheConsoleForgetsTheWorkZeros) {
  FakeController c;
  Machine& m = c.machine();
  ASSERT_TRUE(m.send_command("G10 L20 P1 X0 Y0 Z0"));
  const auto settings = m.ask_confirmation(ConfirmAction::ResetController);
  ASSERT_TRUE(m.send_command_confirmed("$RST=$", settings.token, ConfirmAction::ResetController));
  EXPECT_EQ(m.work_zero_set(), (std::array<bool, 3>{true, true, true}));
  const auto parameters = m.ask_confirmation(ConfirmAction::ResetController);
  ASSERT_TRUE(m.send_command_confirmed(" $rst = # ", parameters.token, ConfirmAction::ResetController));
  EXPECT_EQ(m.work_zero_set(), (std::array<bool, 3>{false, false, false}));
}

TEST(ConsoleLine, GoesInAnyStateButNotWhileAJobStreams) {
  FakeController c;
  Machine& m = c.machine();
  c.run({
      feed(0, "<Hold:1|MPos:0,0,0>\n"),
      act([](Machine& m) { EXPECT_TRUE(m.send_command("M5")); }),
      sent("M5\n"),
      notice(kNoticeSent, "M5"),
      feed(1, "ok\n" + idle_at("0,0,0")),
      start("G0 X1\nG0 X2\n"),
  });
  EXPECT_EQ(m.send_command("M5"), refused(CommandError::JobRunning));
  // "!" and "?" are real-time: no gate holds them.
  EXPECT_TRUE(m.send_command("?"));
}

TEST(ConsoleLine, IsRefusedWhileTheControllerRestarts) {
  FakeController c;
  Machine& m = c.machine();
  m.reset_controller();
  EXPECT_EQ(m.send_command("G0 X1"), refused(CommandError::Restarting));
}

TEST(ConsoleLine, WorkOffsetLinesSetTheirFlagsAndAreReadBack) {
  FakeController c;
  Machine& m = c.machine();
  c.run({
      act([](Machine& m) { EXPECT_TRUE(m.send_command("G10 L20 P1 X0")); }),
      sent("G10 L20 P1 X0\n$#\n"),
  });
  EXPECT_EQ(m.work_zero_set(), (std::array<bool, 3>{true, false, false}));
  // Tool lengths are measured against the Z zero alone.
  EXPECT_EQ(m.tool_setter().work_zero_count, 0u);

  c.run({
      feed(1, "ok\nok\n"),
      act([](Machine& m) { EXPECT_TRUE(m.send_command("G10 L2.5 P1 Y0")); }),
      sent("G10 L2.5 P1 Y0\n$#\n"),
      feed(2, "ok\nok\n"),
      act([](Machine& m) { EXPECT_TRUE(m.send_command("g92 z5 (here)")); }),
      sent("g92 z5 (here)\n$#\n"),
      feed(3, "ok\nok\n"),
      act([](Machine& m) { EXPECT_TRUE(m.send_command("G10 L2 P2 Z-3")); }),
      sent("G10 L2 P2 Z-3\n$#\n"),
      feed(4, "ok\nok\n"),
      // A '$' line is never read as G-code.
      act([](Machine& m) { EXPECT_TRUE(m.send_command("$G10")); }),
      sent("$G10\n"),
  });
  EXPECT_EQ(m.work_zero_set(), (std::array<bool, 3>{true, false, true}));
  EXPECT_EQ(m.tool_setter().work_zero_count, 1u);  // G92 moves no work system
}

// A setting written at the console is read back with all the others, as
// the settings write does: "$13=1" makes the controller report inches, and
// the positions and the tool table it reports are read as such. They were
// read as millimetres, 25.4 times too small.
TEST(ConsoleLine, SettingWritesAreReadBack) {
  struct Case {
    std::string_view line;
    std::string_view sent;
  };
  const Case cases[] = {
      {"$13=1", "$13=1\n$$\n"}, {" $ 110 = 5000 ", "$ 110 = 5000\n$$\n"}, {"$N0=G21", "$N0=G21\n"}, {"$X", "$X\n"},
      {"$$", "$$\n"},
  };
  for (const auto& k : cases) {
    FakeController c;
    c.run({act([&](Machine& m) { ASSERT_TRUE(m.send_command(k.line)); }), sent(std::string(k.sent))});
  }

  FakeController c;
  Machine& m = c.machine();
  c.run({
      feed(0, idle_at("-25.4,-50.8,-12.7") + "[T:2|0,0,-12.5|0]\n"),
      act([](Machine& m) { ASSERT_TRUE(m.send_command("$13=1")); }),
      sent("$13=1\n$$\n"),
      feed(1, "ok\n$13=1\n$110=5000\nok\n<Idle|MPos:-1,-2,-0.5|WCO:0,0,0>\n[T:2|0,0,-0.5|0]\n"),
  });
  EXPECT_EQ(m.status().machine_position, (Axes{-25.4, -50.8, -12.7}));
  EXPECT_EQ(m.tool_table(), (std::vector<std::pair<std::uint32_t, double>>{{2, -12.7}}));
}

TEST(ConsoleLine, ToolChangesAreFollowedWhenTheControllerMakesThem) {
  FakeController c;
  Machine& m = c.machine();
  ASSERT_TRUE(m.send_command("T3 M6"));
  EXPECT_FALSE(m.tool_in_spindle());  // GRBL ignores M6 itself
  c.run({feed(0, "[NEWOPT:TC]\n")});
  const auto generation = m.tool_setter().tool_generation;
  ASSERT_TRUE(m.send_command("T3 M6 T7"));
  EXPECT_EQ(m.tool_in_spindle(), 7u);
  ASSERT_TRUE(m.send_command("M6"));
  EXPECT_EQ(m.tool_in_spindle(), 7u);
  EXPECT_EQ(m.tool_setter().tool_generation, generation + 2);
}

}  // namespace
}  // namespace vemro::machine
