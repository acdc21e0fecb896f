#include "bridge/smoothie_bridge.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "i18n/language.hpp"

namespace vemro::bridge {
namespace {

// The translator with the board played by the test.
class SmoothieBoard {
 public:
  explicit SmoothieBoard(std::string_view language = "en") : was_english_(i18n::is_english()) {
    i18n::set_language(language);
    feed("Smoothie\nok\n");
    EXPECT_EQ(replies(), "Grbl 1.1 [Smoothieware]\r\n");
  }
  ~SmoothieBoard() { i18n::set_language(was_english_ ? "en" : "fr"); }

  void write(std::string_view grbl) { bridge.translate_outgoing(grbl, now); }
  void feed(std::string_view bytes) { bridge.feed_reply(bytes, now); }
  void tick(std::uint64_t ms) { bridge.tick(now += ms); }
  std::string output() { return bridge.take_output(); }
  std::string replies() { return bridge.take_replies(); }

  // Writes `grbl`, then answers each line the translator sends with
  // `answer` (first line's answer first; "ok" when the list runs out),
  // until it sends nothing more. The lines sent, without their LF.
  std::vector<std::string> run(std::string_view grbl, std::vector<std::string> answers = {}) {
    write(grbl);
    std::vector<std::string> sent;
    for (std::size_t i = 0; i < 20; ++i) {
      const std::string out = output();
      if (out.empty()) break;
      sent.push_back(out.substr(0, out.size() - 1));
      feed(i < answers.size() ? answers[i] : "ok\n");
    }
    return sent;
  }

  SmoothieBridge bridge;
  std::uint64_t now = 1000;

 private:
  bool was_english_;
};

using Lines = std::vector<std::string>;

TEST(SmoothieBridge, TranslatesLines) {
  struct Case {
    std::string_view grbl;
    Lines sent;
  };
  const Case kCases[] = {
      {"$hx\n", {"G28.2 X0"}},
      {"$H\n", {"$H"}},
      {"$x\n", {"$X"}},
      {"M999\n", {"M999"}},
      {"$$\n", {"M503"}},
      {"$110=6000\n", {"M203 X100", "M500"}},
      {"$SLPX\n", {"$SLPX"}},
      {"G1 X1 (to the edge) F100\n", {"G1 X1  F100"}},
      {"(only a comment)\n", {"(only a comment)"}},
      // Every jog states its unit; the modal unit comes back after it.
      {"$J=G91 G21 X10 F1000\n", {"G91", "G1 G21 X10 F1000", "G90"}},
      {"$J=G20 X1 F40\n", {"G90", "G1 G20 X1 F40", "G90 G21"}},
      {"$J=G53 Z-1 F100\n", {"G53 G1 G21 Z-1 F100"}},
      {"$J=G53 G20 Z-1 F10\n", {"G53 G1 G20 Z-1 F10", "G21"}},
  };
  for (const auto& c : kCases) {
    SmoothieBoard board;
    EXPECT_EQ(board.run(c.grbl), c.sent) << c.grbl;
    EXPECT_EQ(board.replies(), "ok\r\n") << c.grbl;
  }
}

TEST(SmoothieBridge, JogsInMillimetresOnABoardLeftInInches) {
  SmoothieBoard board;
  board.run("G20\n");
  EXPECT_EQ(board.run("$J=G91 X10 F1000\n"), (Lines{"G91", "G1 G21 X10 F1000", "G90 G20"}));
}

// A board that restarts ("Smoothie") is back in its start modes: a jog
// then gives back absolute millimetres, not the inches and incremental
// distances of the lines sent before the restart.
TEST(SmoothieBridge, ARestartGivesBackTheStartModes) {
  SmoothieBoard board;
  board.run("G20\nG91\n");
  board.replies();
  board.feed("Smoothie\nok\n");
  EXPECT_EQ(board.replies(), "Grbl 1.1 [Smoothieware]\r\n");
  EXPECT_EQ(board.run("$J=G91 X10 F1000\n"), (Lines{"G91", "G1 G21 X10 F1000", "G90"}));
}

TEST(SmoothieBridge, RefusesWhatTheBoardCannotDo) {
  struct Case {
    std::string_view grbl;
    std::string_view reply;
  };
  constexpr Case kCases[] = {
      {"$RST=*\n", "error:Smoothieware does not know the command $RST=*\r\n"},
      {"$RST=$\n", "error:Smoothieware does not know the command $RST=$\r\n"},
      {"$ES\n", "error:Smoothieware does not know the command $ES\r\n"},
      {"$slp\n", "error:Smoothieware does not know the command $slp\r\n"},
      {"$j=G91 X1 F10\n", "error:unreadable jog command: $j=G91 X1 F10\r\n"},
      {"$J=\n", "error:unreadable jog command: $J=\r\n"},
      {"$10=1\n", "error:setting with no Smoothieware equivalent: $10=1\r\n"},
      {"$100=0\n", "error:setting with no Smoothieware equivalent: $100=0\r\n"},
      {"\x02job.nc\x1f"
       "3\nG0\n",
       "error:Smoothieware does not receive whole files over this link\r\n"},
  };
  for (const auto& c : kCases) {
    SmoothieBoard board;
    board.write(c.grbl);
    EXPECT_EQ(board.output(), "") << c.grbl;
    EXPECT_EQ(board.replies(), c.reply) << c.grbl;
  }
  SmoothieBoard french("fr");
  french.write("$ES\n");
  EXPECT_EQ(french.replies(), "error:Smoothieware ne connaît pas la commande $ES\r\n");
}

TEST(SmoothieBridge, RealTimeBytes) {
  SmoothieBoard board;
  board.write("?!~");
  EXPECT_EQ(board.output(), "?!~");
  // Feed overrides become M220; ten steps of -1 from 100 end at 90.
  std::vector<std::string> sent = board.run(std::string(10, '\x94'));
  EXPECT_EQ(sent.back(), "M220 S90");
  EXPECT_EQ(board.run(std::string(9, '\x92')).back(), "M220 S10");
  EXPECT_EQ(board.run(std::string(20, '\x91')).back(), "M220 S200");
  // Coolant toggles set both again from scratch.
  board.run("M8\n");
  EXPECT_EQ(board.run("\xA1"), (Lines{"M9", "M8", "M7"}));
  EXPECT_EQ(board.run("\xA0\xA1"), (Lines{"M9", "M7", "M9"}));
  // Rapid and spindle overrides: one notice, nothing sent.
  board.replies();
  board.write("\x95\x95\x9A");
  EXPECT_EQ(board.output(), "");
  EXPECT_EQ(board.replies(),
            "[MSG:Smoothieware only overrides the feed rate (M220): rapid and spindle overrides have no effect]\r\n");
}

TEST(SmoothieBridge, ResetAndHaltLock) {
  SmoothieBoard board;
  board.write("G0 X10\n");
  board.write("\x18");
  EXPECT_EQ(board.output(), "G0 X10\n\x18");
  EXPECT_EQ(board.replies(), "ALARM:62\r\n");
  board.write("\x18");
  EXPECT_EQ(board.output(), "\x18");
  EXPECT_EQ(board.replies(), "");
  // The outstanding line is dropped unanswered; reports show the alarm.
  board.feed("ok\n<Idle|MPos:0,0,0|WPos:0,0,0>\n");
  EXPECT_EQ(board.replies(), "<Alarm|MPos:0,0,0|WPos:0,0,0|WCO:0,0,0>\r\n");
  board.feed("ALARM: Kill button pressed - reset or M999 to continue\n");
  board.feed("ALARM: Kill button pressed - reset or M999 to continue\n");
  EXPECT_EQ(board.run("$X\n"), Lines{"M999"});
  EXPECT_EQ(board.replies(), "ok\r\n");

  // A reset during a finished hold: M999 follows, and a greeting ends it.
  board.feed("<Hold:0|MPos:0,0,0|WPos:0,0,0>\n");
  board.replies();
  board.write("\x18");
  EXPECT_EQ(board.output(), "\x18");
  board.feed("ALARM: Kill button pressed - reset or M999 to continue\n");
  EXPECT_EQ(board.output(), "M999\n");
  board.feed("ok\n");
  EXPECT_EQ(board.replies(), "Grbl 1.1 [Smoothieware]\r\n");

  // "!!" fails the outstanding line and reports the halt once.
  board.write("G0 X1\nG0 X2\n");
  board.output();
  board.feed("!!\n");
  EXPECT_EQ(board.replies(), "ALARM:62\r\nerror:Smoothieware halted (HALT): unlock the machine\r\n");
  board.output();
  board.feed("!!\n");
  EXPECT_EQ(board.replies(), "error:Smoothieware halted (HALT): unlock the machine\r\n");
}

// The board's lines carry no number: what it writes after a reset and
// before its "ALARM" line about the reset answers lines the reset dropped.
// Read as answers of the lines sent after it, they unlocked a halted board
// in the translator's eyes, or ended the reset of a hold before the board
// had taken it.
TEST(SmoothieBridge, AnswersBeforeTheBoardTellsOfAResetAreDropped) {
  struct Case {
    const char* name;
    std::string_view report;   // the board's report before the reset
    std::string_view written;  // the reset, and an unlock at once
    std::string_view sent;     // at once
    std::string_view alarm;    // at once
    std::string_view stale;    // answers to the lines the reset dropped
    std::string_view end;      // once the board's "ok" answers its M999
  };
  const Case cases[] = {
      {"at rest, the unlock at once", "<Idle|MPos:0,0,0|WPos:0,0,0>\n", "\x18$X\n", "\x18", "ALARM:62\r\n",
       "ok\n[Caution: Unlocked]\nok\nerror:Unsupported command\n!!\n", "ok\r\n"},
      {"in a hold", "<Hold:0|MPos:0,0,0|WPos:0,0,0>\n", "\x18", "\x18", "", "ok\n", "Grbl 1.1 [Smoothieware]\r\n"},
      // A resume takes the board out of its hold at once: the reset halts it.
      {"in a hold just resumed, the unlock at once", "<Hold:0|MPos:0,0,0|WPos:0,0,0>\n", "~\x18$X\n", "~\x18",
       "ALARM:62\r\n", "ok\n", "ok\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmoothieBoard board;
    board.feed(c.report);
    board.run("G4 P1\n", {""});
    board.write("G90\n");
    board.replies();
    board.write(c.written);
    EXPECT_EQ(board.output(), c.sent);
    EXPECT_EQ(board.replies(), c.alarm);
    board.feed(c.stale);
    EXPECT_EQ(board.output(), "");
    EXPECT_EQ(board.replies(), "");
    board.feed("ALARM: Kill button pressed - reset or M999 to continue\n");
    EXPECT_EQ(board.output(), "M999\n");
    board.feed("ok\n");
    EXPECT_EQ(board.replies(), c.end);
  }
  {
    // A board that tells nothing of the reset has answered every earlier
    // line once it has been silent that long.
    SCOPED_TRACE("no word of the reset");
    SmoothieBoard board;
    board.write("\x18$X\n");
    EXPECT_EQ(board.output(), "\x18");
    board.tick(SmoothieBridge::kSilenceMs - 1);
    EXPECT_EQ(board.output(), "");
    board.tick(1);
    EXPECT_EQ(board.output(), "M999\n");
  }
}

// A second STOP while the board is still halted by a first one given
// during a hold: the board is halted, not held, and stays so until the
// unlock; its later alarms are reported.
TEST(SmoothieBridge, ASecondResetBeforeTheHoldsRecoveryHaltsTheBoard) {
  constexpr std::string_view kKill = "ALARM: Kill button pressed - reset or M999 to continue\n";
  SmoothieBoard board;
  board.feed("<Hold:0|MPos:0,0,0|WPos:0,0,0>\n");
  board.replies();
  board.write("\x18");
  EXPECT_EQ(board.output(), "\x18");
  board.feed("<Hold:0|MPos:0,0,0|WPos:0,0,0>\n");  // written before the reset
  board.feed(kKill);
  EXPECT_EQ(board.output(), "M999\n");
  board.replies();
  board.write("\x18");
  EXPECT_EQ(board.output(), "\x18");
  EXPECT_EQ(board.replies(), "ALARM:62\r\n");
  board.feed("ok\n");
  board.feed(kKill);
  EXPECT_EQ(board.replies(), "");
  EXPECT_EQ(board.run("$X\n"), Lines{"M999"});
  EXPECT_EQ(board.replies(), "ok\r\n");
  board.feed("ALARM: Hard limit +X\n");
  EXPECT_EQ(board.replies(), "ALARM:1\r\n[MSG:Hard limit +X]\r\n");
}

TEST(SmoothieBridge, AlarmsReportedOnceUntilUnlocked) {
  SmoothieBoard board;
  board.feed("ALARM: Homing fail\nALARM: Hard limit +X\n");
  EXPECT_EQ(board.replies(), "ALARM:9\r\n[MSG:Homing fail]\r\n");
  EXPECT_EQ(board.run("$X\n"), Lines{"$X"});  // an alarm, not a halt
  board.feed("ALARM: Hard limit +X\n[Caution: Unlocked]\nALARM: Kill button pressed - reset or M999 to continue\n");
  EXPECT_EQ(board.replies(),
            "ok\r\nALARM:1\r\n[MSG:Hard limit +X]\r\n[MSG:Caution: Unlocked]\r\nALARM:62\r\n"
            "[MSG:Kill button pressed - reset or M999 to continue]\r\n");
}

TEST(SmoothieBridge, StatusReports) {
  struct Case {
    std::string_view board;
    std::string_view grbl;
  };
  constexpr Case kCases[] = {
      {"<Idle,MPos:1.5,2,3,WPos:0.5,0,0>", "<Idle|MPos:1.5,2,3|WPos:0.5,0,0|WCO:1,2,3>"},
      {"<Idle|MPos:10.0000,5.0000,0.0000|WPos:0.0000,0.0000,0.0000|F:0.0,100.0>",
       "<Idle|MPos:10.0000,5.0000,0.0000|WPos:0.0000,0.0000,0.0000|F:0.0,100.0|WCO:10,5,0>"},
      {"<Run|MPos:1,1,1|WPos:0,0,0|WCO:7,7,7>", "<Run|MPos:1,1,1|WPos:0,0,0|WCO:7,7,7>"},
      {"<Idle|MPos:1,1,1>", "<Idle|MPos:1,1,1>"},
  };
  for (const auto& c : kCases) {
    SmoothieBoard board;
    board.feed(std::string(c.board) + "\r\n");
    EXPECT_EQ(board.replies(), std::string(c.grbl) + "\r\n") << c.board;
  }
}

TEST(SmoothieBridge, AnErrorOnAnyLineOfARequestGivesOneError) {
  SmoothieBoard board;
  // A G-code error halts the board, with no "ok": the request's later lines
  // are answered "error:Alarm lock".
  board.write("$J=G91 X10 F100\n");
  EXPECT_EQ(board.output(), "G91\n");
  board.feed("error:Bad number format\n");
  board.tick(399);
  EXPECT_EQ(board.output(), "");
  board.tick(1);
  EXPECT_EQ(board.output(), "G1 G21 X10 F100\n");
  board.feed("error:Alarm lock\n");
  EXPECT_EQ(board.output(), "G90\n");
  board.feed("error:Alarm lock\n");
  EXPECT_EQ(board.replies(), "ALARM:62\r\n[MSG:Bad number format]\r\nerror:Bad number format\r\n");
  // A shell word's error still comes with its "ok".
  EXPECT_EQ(board.run("$N\n", {"error:Invalid statement\nok\n"}), Lines{"$N"});
  EXPECT_EQ(board.replies(), "error:Invalid statement\r\n");
}

// A move is answered "ok" before the board plans it: its error comes after,
// with the next line waiting, or none. Either way the board halts, and the
// line waiting ends with the error once the halted board answers it, with
// no "ok".
TEST(SmoothieBridge, AnErrorAfterItsMovesOkHaltsTheBoard) {
  SmoothieBoard board;
  EXPECT_EQ(board.run("G1 X500 F100\n"), Lines{"G1 X500 F100"});
  EXPECT_EQ(board.replies(), "ok\r\n");
  board.write("G1 X600\n");
  EXPECT_EQ(board.output(), "G1 X600\n");
  board.feed("error:Soft Endstop X was exceeded - reset or M999 required\n");
  EXPECT_EQ(board.replies(), "ALARM:62\r\n[MSG:Soft Endstop X was exceeded - reset or M999 required]\r\n");
  board.feed("error:Alarm lock\n");
  EXPECT_EQ(board.replies(), "error:Soft Endstop X was exceeded - reset or M999 required\r\n");
  // The unlock goes at once, and its "ok" opens the lock.
  EXPECT_EQ(board.run("$X\n"), Lines{"M999"});
  EXPECT_EQ(board.replies(), "ok\r\n");
  board.feed("<Idle|MPos:0,0,0|WPos:0,0,0>\n");
  EXPECT_EQ(board.replies(), "<Idle|MPos:0,0,0|WPos:0,0,0|WCO:0,0,0>\r\n");
}

// An alarm with a line waiting: the halted board answers it "error:Alarm
// lock" and no "ok" (or, interrupted, its "ok"; or nothing): the line ends
// at the first of these, or after 400 ms, with the alarm as its error, so
// that the unlock's M999 goes at once. The translator waited for an "ok"
// that never came, and the unlock never left.
TEST(SmoothieBridge, AnAlarmEndsTheLineWaiting) {
  struct Case {
    const char* name;
    std::string_view answer;  // after the alarm line
    std::uint64_t wait;       // ms before the line ends
  };
  const Case cases[] = {{"error:Alarm lock", "error:Alarm lock\n", 0},
                        {"the line's ok", "ok\n", 0},
                        {"nothing", "", 400},
                        {"!!", "!!\n", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmoothieBoard board;
    board.write("G1 X-500 F3000\nG1 X-600\n");
    EXPECT_EQ(board.output(), "G1 X-500 F3000\n");
    board.feed("ok\n");
    EXPECT_EQ(board.output(), "G1 X-600\n");
    board.write("$X\n");
    board.feed("ALARM: Hard limit -X\n");
    EXPECT_EQ(board.replies(), "ok\r\nALARM:1\r\n[MSG:Hard limit -X]\r\n");
    board.feed(c.answer);
    if (c.wait > 0) {
      board.tick(c.wait - 1);
      EXPECT_EQ(board.output(), "");
      board.tick(1);
    }
    EXPECT_EQ(board.output(), "$X\n");
    EXPECT_TRUE(board.replies().starts_with("error:")) << c.name;
  }
}

// A probing line becomes M114, where the planned moves end, then the line
// with its target made the distance from there that Smoothieware reads, in
// the line's unit; G91's target is that distance already. The contact is
// passed on as the board reports it.
TEST(SmoothieBridge, AProbingLineGoesAsADistance) {
  struct Case {
    std::string_view grbl;
    std::string_view position;  // M114's answer
    std::string_view sent;
  };
  constexpr Case kCases[] = {
      {"G21 G90 G94 G38.2 Z-15 F100\n", "ok C: X:0.0000 Y:0.0000 Z:-5.0000\n", "G21 G90 G94 G38.2 Z-10 F100"},
      {"G21 G90 G94 G38.2 Z5 F100\n", "ok C: X:0.0000 Y:0.0000 Z:10.0000\n", "G21 G90 G94 G38.2 Z-5 F100"},
      {"G38.3 X10 Y-2 F200\n", "ok C: X:12.5000 Y:1.0000 Z:0.0000\n", "G38.3 X-2.5 Y-3 F200"},
      {"G21 G91 G38.2 Z-2 F50\n", "ok C: X:0.0000 Y:0.0000 Z:-7.0000\n", "G21 G91 G38.2 Z-2 F50"},
      {"G20 G90 G38.2 Z-1 F4\n", "ok C: X:0.0000 Y:0.0000 Z:-5.0000\n", "G20 G90 G38.2 Z-0.8031 F4"},
  };
  for (const auto& c : kCases) {
    SmoothieBoard board;
    EXPECT_EQ(board.run(c.grbl, {std::string(c.position), "[PRB:1.000,2.000,-12.000:1]\nok\n"}),
              (Lines{"M114", std::string(c.sent)}))
        << c.grbl;
    EXPECT_EQ(board.replies(), "[PRB:1.000,2.000,-12.000:1]\r\nok\r\n") << c.grbl;
  }
}

// A probe that cannot be written as a distance is not sent: the board's
// position unread (a halted board refuses M114), or a target in machine
// coordinates, which the board has no way to reach.
TEST(SmoothieBridge, AProbeFromAnUnknownPlaceIsNotSent) {
  SmoothieBoard board;
  EXPECT_EQ(board.run("G53 G38.2 Z-10 F100\n", {"ok C: X:0.0000 Y:0.0000 Z:-5.0000\n"}), Lines{"M114"});
  EXPECT_EQ(board.replies(),
            "error:probe not sent: Smoothieware probes a distance from where the tool stands and has no target in "
            "machine coordinates (G53); write the target in work coordinates\r\n");
  EXPECT_EQ(board.run("G38.2 Z-10 F100\n", {"ok\n"}), Lines{"M114"});
  EXPECT_EQ(board.replies(), "error:probe not sent: Smoothieware did not give its position (M114)\r\n");
  EXPECT_EQ(board.run("G38.2 Z-10 F100\n", {"error:Alarm lock\n"}), Lines{"M114"});
  EXPECT_EQ(board.replies(), "ALARM:62\r\nerror:Smoothieware halted (HALT): unlock the machine\r\n");
}

// "$H" ends a halt and homes: its "ok" opens the lock.
TEST(SmoothieBridge, HomingEndsAHalt) {
  SmoothieBoard board;
  board.feed("ALARM: Kill button pressed - reset or M999 to continue\n");
  EXPECT_EQ(board.replies(), "ALARM:62\r\n[MSG:Kill button pressed - reset or M999 to continue]\r\n");
  EXPECT_EQ(board.run("$H\n"), Lines{"$H"});
  EXPECT_EQ(board.replies(), "ok\r\n");
  board.feed("<Idle|MPos:0,0,0|WPos:0,0,0>\n");
  EXPECT_EQ(board.replies(), "<Idle|MPos:0,0,0|WPos:0,0,0|WCO:0,0,0>\r\n");
}

TEST(SmoothieBridge, ConsoleWordsEndOnSilence) {
  SmoothieBoard board;
  board.write("$I\n");
  EXPECT_EQ(board.output(), "version\n");
  board.feed("> Build version: edge-1a2b, Build date: today, MCU: LPC1769\n");
  board.tick(399);
  EXPECT_EQ(board.replies(), "");
  board.tick(1);
  EXPECT_EQ(board.replies(), "[VER:Smoothieware edge-1a2b:]\r\nok\r\n");

  board.write("$F\n");
  EXPECT_EQ(board.output(), "ls -s /sd\n");
  board.feed("config.txt 1234\nold/\n/job.nc\nnotes +56\nodd name x\n");
  board.tick(400);
  EXPECT_EQ(board.replies(),
            "[FILE:/sd/config.txt|SIZE:1234]\r\n[FILE:/sd/job.nc]\r\n[FILE:/sd/notes|SIZE:56]\r\n"
            "[FILE:/sd/odd name x]\r\nok\r\n");
}

// A console word typed by the user or held by a macro gets no "ok" either:
// the translator waited for one for ever, and every line after it.
TEST(SmoothieBridge, TypedConsoleWordsEndOnSilenceToo) {
  struct Case {
    std::string_view typed;
    std::string_view sent;
    std::string_view board;
    std::string_view replies;
  };
  constexpr Case kCases[] = {
      {"ls\n", "ls\n", "job.nc 120\n", "[MSG:job.nc 120]\r\nok\r\n"},
      {"version\n", "version\n", "Build version: edge-1a2b, Build date: today, MCU: LPC1769\n", "ok\r\n"},
      {"mem ; free memory\n", "mem\n", "Unused Heap: 5000 bytes\n", "[MSG:Unused Heap: 5000 bytes]\r\nok\r\n"},
      {"config-get sd alpha_steps_per_mm\n", "config-get sd alpha_steps_per_mm\n", "", "ok\r\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.typed);
    SmoothieBoard board;
    board.write(c.typed);
    EXPECT_EQ(board.output(), c.sent);
    board.feed(c.board);
    board.write("G0 X1\n");
    board.tick(399);
    EXPECT_EQ(board.output(), "");
    board.tick(1);
    EXPECT_EQ(board.replies(), c.replies);
    EXPECT_EQ(board.output(), "G0 X1\n");
  }
  // A G-code line still waits for its "ok".
  SmoothieBoard board;
  board.write("G0 X1\nG0 X2\n");
  EXPECT_EQ(board.output(), "G0 X1\n");
  board.tick(1000);
  EXPECT_EQ(board.output(), "");
  EXPECT_EQ(board.replies(), "");
}

// The hub asks "?" every 200 ms, and a real board answers at once whatever
// it is doing: those reports are no word about the line that ends on
// silence. Counted as board lines, they put the silence off for ever: the
// start-up questions after "$I" never went, nor anything after them.
TEST(SmoothieBridge, StatusReportsDoNotPutTheSilenceOff) {
  constexpr std::string_view kReport = "<Idle|MPos:0.0000,0.0000,0.0000|WPos:0.0000,0.0000,0.0000|F:0.0,100.0>\n";
  struct Case {
    const char* name;
    std::string_view written;
    std::string_view first;   // the board line sent at once
    std::string_view board;   // the board's words about it, then none
    std::string_view answer;  // to the driver, once silent
  };
  const Case cases[] = {
      {"$I", "$I\n$$\n", "version\n",
       "Build version: edge-3332442, Build date: Oct 15 2023 12:00:00, MCU: LPC1769, System Clock: 120MHz\n"
       "  CNC Build 3 axis\n",
       "[VER:Smoothieware edge-3332442:]\r\nok\r\n"},
      // Not halted, Smoothieware answers "$X" with nothing at all.
      {"$X while unlocked", "$X\n$$\n", "$X\n", "", "ok\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmoothieBoard board;
    board.write(c.written);
    EXPECT_EQ(board.output(), c.first);
    board.feed(c.board);
    const std::uint64_t last_word = board.now;
    // A report every 200 ms, the last one just before the silence is due.
    for (const std::uint64_t at : {200u, 399u}) {
      board.now = last_word + at;
      board.write("?");
      EXPECT_EQ(board.output(), "?");
      board.feed(kReport);
      board.tick(0);
      EXPECT_EQ(board.output(), "");
      EXPECT_EQ(board.replies(),
                "<Idle|MPos:0.0000,0.0000,0.0000|WPos:0.0000,0.0000,0.0000|F:0.0,100.0|WCO:0,0,0>\r\n");
    }
    board.tick(1);
    EXPECT_EQ(board.replies(), c.answer);
    EXPECT_EQ(board.output(), "M503\n");  // the next queued line goes
  }
}

TEST(SmoothieBridge, PlaysACardFileAndFollowsIt) {
  SmoothieBoard board;
  EXPECT_EQ(board.run("$F=///job.nc\n", {"Playing /sd/job.nc\nok\n"}), Lines{"play /sd/job.nc"});
  EXPECT_EQ(board.replies(), "ok\r\n");
  board.tick(1000);
  EXPECT_EQ(board.output(), "progress\n");
  board.feed("file: /sd/job.nc, 42 % complete, elapsed time: 00:01:05\nok\n");
  board.feed("<Run|MPos:0,0,0|WPos:0,0,0>\n");
  EXPECT_EQ(board.replies(), "<Run|MPos:0,0,0|WPos:0,0,0|WCO:0,0,0|SD:42.00,/sd/job.nc>\r\n");
  board.tick(1000);
  EXPECT_EQ(board.output(), "progress\n");
  board.feed("Not currently playing\nok\n");
  EXPECT_EQ(board.replies(), "[MSG:file /sd/job.nc finished by the board]\r\n");
  board.tick(1000);
  EXPECT_EQ(board.output(), "");
}

// A missing card file fails its play, whatever the case of the words.
TEST(SmoothieBridge, PlayingAMissingFileIsAnError) {
  SmoothieBoard board;
  board.run("$F=/sd/gone.nc\n", {"File Not Found: /sd/gone.nc\nok\n"});
  EXPECT_EQ(board.replies(), "error:File Not Found: /sd/gone.nc\r\n");
  board.tick(1000);
  EXPECT_EQ(board.output(), "");  // nothing plays
  board.write("$F=gone.nc\n");
  EXPECT_EQ(board.output(), "play /sd/gone.nc\n");
  board.feed("file not found: gone.nc\n");
  board.tick(400);
  EXPECT_EQ(board.replies(), "error:file not found: gone.nc\r\n");
}

TEST(SmoothieBridge, ModalReportAndOtherBracketedLines) {
  SmoothieBoard board;
  board.run("$G\n", {"[G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]\nok\n"});
  EXPECT_EQ(board.replies(), "[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]\r\nok\r\n");
  board.feed("[G54:0,0,0]\n[PRB:1,2,3:1]\n");
  EXPECT_EQ(board.replies(), "[G54:0,0,0]\r\n[PRB:1,2,3:1]\r\n");
}

}  // namespace
}  // namespace vemro::bridge
