// Console lines: real-time characters, confirmations, gates, the work-zero
// note and the reads that follow offset changes.
#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "machine/job_harness.hpp"
#include "machine/commands_screen.hpp"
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
      {"G0 X1 (\x1B)", "0x1B"},  // a control byte, even in a comment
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
  // The controller's reset and its jog cancel typed in a line (0x85 as a
  // byte, or as the character U+0085 in UTF-8) are named with what to use
  // instead.
  const std::string reset_text =
      "invalid value: 0x18 is the controller's reset, a real-time command that no line can carry: use the emergency "
      "stop (STOP) or soft_reset";
  const std::string jog_cancel_text =
      "invalid value: 0x85 is the controller's jog cancel, a real-time command that no line can carry: use "
      "jog_cancel";
  for (const auto& [line, text] : {std::pair{std::string("\x18"), reset_text}, {"G0 X1 (\x18)", reset_text},
                                   {"\x85", jog_cancel_text}, {"\xC2\x85", jog_cancel_text}}) {
    EXPECT_EQ(m.send_command(line).error().text(), text) << escaped(line);
    EXPECT_EQ(m.send_command_confirmed(line, prompt.token, ConfirmAction::SpindleCommand).error().text(), text)
        << escaped(line);
  }
  {
    ScopedLanguage french("fr");
    EXPECT_EQ(m.send_command("\x18").error().text(),
              "valeur invalide : 0x18 est la remise à zéro du contrôleur, une commande temps réel qui ne part pas dans "
              "une ligne : utilisez l'arrêt d'urgence (ARRÊT) ou soft_reset");
    EXPECT_EQ(m.send_command("\x85").error().text(),
              "valeur invalide : 0x85 est l'annulation de déplacement du contrôleur, une commande temps réel qui ne "
              "part pas dans une ligne : utilisez jog_cancel");
  }
  c.run({nothing_sent(), no_notices()});
  // Blanks around the line go; so does a comment holding a real-time byte;
  // a tab is a blank, as the controller reads it.
  EXPECT_TRUE(m.send_command(std::string(254, ' ') + "$X" + std::string(10, ' ')));
  EXPECT_TRUE(m.send_command("G0 X1 (go!)"));
  EXPECT_TRUE(m.send_command("G0\tX2"));
  EXPECT_TRUE(m.send_command_confirmed("M3\tS1000", prompt.token, ConfirmAction::SpindleCommand));
  c.run({sent("$X\nG0 X1\nG0 X2\nM3 S1000\n")});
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
  // A startup line that does not start the spindle needs none (at rest:
  // held, the controller would store it only at the resume).
  c.run({feed(1, "<Idle|MPos:0,0,0>\n")});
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

TEST(ConsoleLine, GoesWhileTheControllerReadsButNotWhileAJobStreams) {
  FakeController c;
  Machine& m = c.machine();
  c.run({
      feed(0, "<Run|MPos:0,0,0>\n"),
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

// GRBL reads no line while it holds, asleep, or during a homing search: a
// line of any kind typed then would run only at the resume, after the
// search, or never. Each is refused with the state, nothing sent, the
// confirmation it carried left unused; the real-time commands go. Seen
// before on the genuine firmware, each answered as done: in a hold, a
// confirmed "M3 S800" started the spindle at the resume, "$SLP" put the
// machine to sleep then, "G92 X0" and "G10 L20" changed the offsets then,
// "$N0=G0X1" moved the machine then; asleep, "G0 X1" and "$X" were sent to a
// controller that reads nothing.
TEST(ConsoleLine, ALineTheControllerWouldKeepForLaterIsRefused) {
  constexpr std::string_view kLines[] = {"G92 X0",     "$SLP",    "G10 L2 P1 X5", "G10 L20 P1 X0", "G43.1 Z1",
                                         "G28.1",      "$X",      "M5",           "$G",            "$N0=G0X1",
                                         "$n1 = g91 g0 x-3", "$N0=", " g 9 2 y 0 (c) "};
  for (const std::string_view state : {"Hold:0", "Door:0", "Sleep"}) {
    SCOPED_TRACE(state);
    FakeController c;
    Machine& m = c.machine();
    c.run({feed(0, fmt::format("<{}|MPos:0,0,0>\n", state))});
    const auto refusal = std::unexpected(CommandError::not_idle(GrblState::parse(state)));
    for (const std::string_view line : kLines) {
      EXPECT_EQ(m.send_command(line), refusal) << line;
      EXPECT_EQ(m.gate_moving_line(line), refusal) << line;
    }
    const auto prompt = m.ask_confirmation(ConfirmAction::SpindleCommand);
    EXPECT_EQ(m.send_command_confirmed("M3 S800", prompt.token, ConfirmAction::SpindleCommand), refusal);
    EXPECT_EQ(m.request_settings(), refusal);
    EXPECT_TRUE(m.send_command("?"));
    c.run({sent("?"), no_notices()});
    // Once the controller reads again, the same confirmation serves.
    c.run({feed(1, "<Idle|MPos:0,0,0>\n")});
    EXPECT_TRUE(m.send_command_confirmed("M3 S800", prompt.token, ConfirmAction::SpindleCommand));
    c.run({skip_notices(), sent("M3 S800\n")});
  }
  // From the moment a pause's feed hold goes, before a report shows it.
  FakeController held;
  held.run({feed(0, "<Idle|MPos:0,0,0>\n"), act([](Machine& m) { ASSERT_TRUE(m.pause_job(PauseMode::Hold)); }),
            sent("!")});
  EXPECT_EQ(held.machine().send_command("G92 X0"), std::unexpected(CommandError::not_idle({GrblState::Hold, 0})));
  held.run({nothing_sent()});
  // Smoothieware reads a line in its hold; only what moves it waits for
  // the resume. Marlin's translator keeps every line back while it holds.
  for (const FirmwareFamily family : {FirmwareFamily::Smoothieware, FirmwareFamily::Marlin}) {
    MachineOptions options;
    options.firmware_family = family;
    FakeController board(options);
    board.run({feed(0, "<Hold:0|MPos:0,0,0>\n")});
    const auto refusal = std::unexpected(CommandError::not_idle({GrblState::Hold, 0}));
    EXPECT_EQ(board.machine().send_command("G0 X1"), refusal);
    if (family == FirmwareFamily::Marlin) {
      EXPECT_EQ(board.machine().send_command("M5"), refusal);
    } else {
      EXPECT_TRUE(board.machine().send_command("M5"));
    }
  }
}

// GRBL runs a startup line as it stores it, then after every reset that
// does not end in an alarm, a STOP's included: one that would move the
// machine (a motion, axis words, a homing, a jog) is refused at rest too,
// read as GRBL reads it, in the console and in macros; one that moves
// nothing goes. Seen before: "$N0=G91G0X-2" was taken at rest, and every
// STOP then moved the machine 2 mm and left it in G91.
TEST(StartupLines, OneThatWouldMoveTheMachineIsRefused) {
  constexpr std::string_view kMoving[] = {"$N0=G91G0X-2", "$n1 = g91 g0 x-3", "$N0=G28", "$N1=X5 (go)",
                                          "$ n 0 = g53 g0 x12", "$N0=G38.2Z-5F100"};
  FakeController c;
  Machine& m = c.machine();
  c.run({feed(0, "<Idle|MPos:0,0,0>\n")});
  for (const std::string_view line : kMoving) {
    const std::string text = fmt::format(
        "“{}” stores a startup line that moves the machine: the controller would run it at every reset, a STOP "
        "included. Store a line without a motion, a homing or a jog",
        line);
    EXPECT_EQ(m.send_command(line), std::unexpected(CommandError::text_of(text))) << line;
    EXPECT_EQ(m.gate_moving_line(line), std::unexpected(CommandError::text_of(text))) << line;
    EXPECT_EQ(driver::commands::refuse_protected_lines(line), std::unexpected(text)) << line;
  }
  {
    ScopedLanguage french("fr");
    EXPECT_EQ(m.send_command("$N0=G91G0X-2").error().text(),
              "« $N0=G91G0X-2 » enregistre une ligne de démarrage qui déplace la machine : le contrôleur l'exécuterait "
              "à chaque remise à zéro, un ARRÊT compris. Enregistrez une ligne sans mouvement, prise d'origine ni "
              "déplacement manuel");
  }
  c.run({nothing_sent(), no_notices()});
  for (const std::string_view line : {"$N0=G21 G90", "$N1=", "$N0=G54"}) EXPECT_TRUE(m.send_command(line)) << line;
  c.run({skip_notices(), sent("$N0=G21 G90\n$N1=\n$N0=G54\n")});
}

// Once its link opens, the controller's startup lines are read, and one
// that moves the machine is named on the console and in an event, with
// what to do; the hub's own reading is not echoed.
TEST(StartupLines, OneThatMovesIsNamedOnceTheLinkOpens) {
  MachineOptions options;
  options.read_startup_lines = true;
  FakeController c(options);
  const std::string warning =
      "the startup line “$N1=G91G0X-2” moves the machine: the controller runs it at every reset, a STOP included. "
      "Store an empty line in its place from the console: “$N1=”";
  c.run({
      open_at(0),
      sent("?"),
      feed(0, "<Idle|MPos:0,0,0>\n"),
      tick(1500),
      sent("?$I\n$$\n$#\n$G\n$N\n"),
      feed(1500, "ok\nok\nok\nok\n$N0=G21\n$N1=G91G0X-2\nok\n"),
      notice(kNoticeWarning, warning),
      no_notices(),
  });
  const auto& events = c.unchecked_events();
  EXPECT_NE(std::ranges::find(events, MachineEvent(event::StartupLineMoves{"$N1=G91G0X-2", 1, warning})),
            events.end());
  // Read once per link: a reset does not ask again.
  c.run({act([](Machine& m) { m.reset_controller(); }), sent("\x18"), skip_notices(),
         feed(1600, "\r\nGrbl 1.1h ['$' for help]\r\n"), skip_notices(), sent("$I\n$$\n$#\n$G\n")});
}

// A controller busy when its link opens refuses the reads that need it
// idle (GRBL 1.1: error 8), "$N" among them: they are asked again once it
// stands idle, and a moving startup line is named then; the refusals are
// the hub's own business, no error for the user.
TEST(StartupLines, ABusyControllerHasThemReadOnceIdleWithNoError) {
  MachineOptions options;
  options.read_startup_lines = true;
  FakeController c(options);
  c.run({
      open_at(0),
      sent("?"),
      feed(100, "<Run|MPos:0,0,0|WCO:0,0,0>\n"),
      tick(1500),
      sent("?$I\n$$\n$#\n$G\n$N\n"),
      feed(1600, "error:8\nerror:8\nerror:8\n[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]\nok\nerror:8\n"),
      feed(1700, "<Run|MPos:1,0,0|WCO:0,0,0>\n"),
      nothing_sent(),
      no_notices(),
      no_events(),
      feed(1800, idle_at("2,0,0")),
      sent("$I\n$$\n$#\n$N\n"),
      feed(1900, "[VER:1.1h.20190830:]\n[OPT:V,15,128]\nok\nok\nok\n$N0=G91G0X-2\n$N1=\nok\n"),
      skip_notices(),
  });
  const auto& events = c.unchecked_events();
  EXPECT_TRUE(std::ranges::none_of(events, [](const MachineEvent& e) { return std::holds_alternative<event::Error>(e); }));
  EXPECT_TRUE(std::ranges::any_of(
      events, [](const MachineEvent& e) { return std::holds_alternative<event::StartupLineMoves>(e); }));
}

}  // namespace
}  // namespace vemro::machine
