#include "bridge/marlin_bridge.hpp"

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gcode/gcode_words.hpp"
#include "i18n/language.hpp"

namespace vemro::bridge {
namespace {

// "N4 G1 X10*87" -> "G1 X10"; other lines as they are.
std::string unframed(std::string_view line) {
  if (!line.starts_with('N')) return std::string(line);
  const auto space = line.find(' ');
  const auto star = line.rfind('*');
  return std::string(line.substr(space + 1, star - space - 1));
}

// The translator with the board played by the test: what the translator
// writes is read back line by line, and the board's answers are fed in.
class MarlinBoard {
 public:
  MarlinBoard() : was_english_(i18n::is_english()) {
    i18n::set_language("en");
    bridge.tick(now);
  }
  ~MarlinBoard() { i18n::set_language(was_english_ ? "en" : "fr"); }

  // The greeting completed: the board has answered "M110 N0", then told
  // its build: `capabilities` of its M115 answer, and what it answers to
  // M5 and M9 before their "ok". It has no card reader, and answers M27
  // "Unknown command".
  void greet(std::string_view capabilities = "Cap:EMERGENCY_PARSER:1\n", std::string_view m5 = "",
             std::string_view m9 = "") {
    const std::string expected[] = {"N0 M110 N0*125\n", "N1 M115*39\n", "N2 M27*20\n", "N3 M5*37\n", "N4 M9*46\n"};
    const std::string answers[] = {"", std::string(capabilities), "echo:Unknown command: \"M27\"\n", std::string(m5),
                                   std::string(m9)};
    for (std::size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(bridge.take_output(), expected[i]);
      EXPECT_EQ(replies(), "");
      feed(answers[i] + "ok\n");
    }
    EXPECT_EQ(replies(), "Grbl 1.1 [Marlin]\r\n");
  }

  void write(std::string_view grbl) { bridge.translate_outgoing(grbl, now); }
  void feed(std::string_view bytes) { bridge.feed_reply(bytes, now); }
  std::string output() { return bridge.take_output(); }
  std::string replies() { return bridge.take_replies(); }

  // Writes `grbl`, then answers "ok" to every line the translator sends
  // (after the board lines `answer_before_ok` gives for it), until it
  // sends nothing more. The Marlin lines sent, unframed.
  std::vector<std::string> run(std::string_view grbl,
                               const std::function<std::string(const std::string&)>& answer_before_ok = {}) {
    write(grbl);
    std::vector<std::string> sent;
    for (int i = 0; i < 50; ++i) {
      const std::string out = output();
      if (out.empty()) break;
      const std::string line = unframed(std::string_view(out).substr(0, out.size() - 1));
      sent.push_back(line);
      feed((answer_before_ok ? answer_before_ok(line) : "") + "ok\n");
    }
    return sent;
  }

  bool was_english_;
  MarlinBridge bridge;
  std::uint64_t now = 0;
};

using Lines = std::vector<std::string>;

// The steps per unit ($100 to $102) that "$$" reads from the board's M92.
void read_steps_per_unit(MarlinBoard& board, const std::string& m92) {
  board.run("$$\n", [&](const std::string& line) { return line == "M503" ? "echo:  " + m92 + "\n" : std::string(); });
  board.replies();
}

TEST(MarlinBridge, GreetsOnceTheBoardHasTakenItsLineNumbers) {
  MarlinBoard board;
  board.write("?");
  EXPECT_EQ(board.replies(), "");  // no answer before the greeting
  board.greet();
  board.write("?");
  EXPECT_EQ(board.replies(), "<Idle|MPos:0,0,0|FS:0,0|WCO:0,0,0|Ov:100,100,100>\r\n");
}

TEST(MarlinBridge, TranslatesCommands) {
  struct Case {
    std::string grbl;
    Lines sent;
    std::string replies;
  };
  const std::string line84 = "G1 X1 " + std::string(78, '0').replace(0, 1, "F");
  const std::string g28_refusal =
      "Marlin's G28 homes the machine (and drops the axis's work zero) and its G30 probes the bed, where GRBL's go to "
      "a stored position: home with the home command ($H), and go to a machine position with G53 G0";
  const Case cases[] = {
      {"$J=G91 G20 X1 F10\n", {"G20", "G91", "G1 X1 F10", "G90", "G21", "M400", "M114"}, "ok\r\n"},
      {"$J=G53 X5 F100\n",  // machine coordinates unknown: nothing moves
       {"M400", "M114", "M400", "M114"},
       "error:move in machine coordinates (G53) not made: Marlin's machine position is unknown (the board reports no "
       "step counts, or its steps per unit $100 to $102 have not been read)\r\n"},
      {"$100=80\n", {"M92 X80", "M500"}, "ok\r\n"},
      {"$10=1\n", {}, "error:setting $10 has no Marlin equivalent\r\n"},
      {"$RST=*\n", {}, "error:Marlin settings cannot be reset by Vemro: send M502 then M500 from the console\r\n"},
      {"$SLP\n", {}, "error:Marlin does not know the command $SLP\r\n"},
      {"$J=X1\n", {}, "error:unreadable jog command: $J=X1\r\n"},
      {"G4 P0\n", {"M400", "M114"}, "ok\r\n"},
      {"G4 P1.5\n", {"G4 P1500"}, "ok\r\n"},
      {"G10 L20 P0 X0 Y0\n", {"G92 X0 Y0"}, "ok\r\n"},
      {"G10 L2 P1 X5\n",
       {},
       "error:Marlin only sets the origin of the active work coordinate system (G92): select "
       "that system first\r\n"},
      {"G43.1 Z1\n", {}, "error:Marlin has no dynamic tool length offset (G43.1)\r\n"},
      // GRBL's G28 and G30 go to a stored position, Marlin's home and probe.
      {"G28 G91 Z0\n", {}, "error:" + g28_refusal + "\r\n"},
      {"G30\n", {}, "error:" + g28_refusal + "\r\n"},
      {"S12000\n", {}, "ok\r\n"},
      {"m3 s1000 (spindle)\n", {"M3 S1000"}, "ok\r\n"},
      {"G93 G1 X1 F2\n", {}, "error:Marlin has no inverse time feed rate (G93)\r\n"},
      {"G21 M104 S200\n", {}, "error:Marlin runs one command per line: send M104 on a line of its own\r\n"},
      {"(probe the plate)\n", {}, "ok\r\n"},
      {"$H\n", {"G28 Z", "G28 X Y", "M114"}, "ok\r\n"},
      {"$hy\n", {"G28 Y", "M114"}, "ok\r\n"},
      {"$G\n", {}, "[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]\r\nok\r\n"},
      {line84 + "\n", {line84}, "ok\r\n"},
      {line84 + "0\n", {}, "error:line too long for Marlin (" + line84 + "0)\r\n"},
      {std::string("\x02job\x1f"
                   "2\nG0"),
       {},
       "error:Marlin does not receive whole files\r\n"},
  };
  for (const auto& c : cases) {
    MarlinBoard board;
    board.greet();
    EXPECT_EQ(board.run(c.grbl), c.sent) << c.grbl;
    EXPECT_EQ(board.replies(), c.replies) << c.grbl;
  }
}

TEST(MarlinBridge, KeepsTheModalStateOfWhatItSends) {
  MarlinBoard board;
  board.greet();
  EXPECT_EQ(board.run("M3 S1000\nS12000\nG1 X1 F500\nX10 Y5\nF300\n"),
            (Lines{"M3 S1000", "M3 S12000", "G1 X1 F500", "G1 X10 Y5", "G1 F300"}));
  board.replies();
  board.write("$G\n");
  EXPECT_EQ(board.replies(), "[GC:G1 G54 G17 G21 G90 G94 M3 M9 T0 F300 S12000]\r\nok\r\n");
}

// The number of commands in a line: its G and M words, and a T word that
// opens it (Marlin runs the first and reads the others as its parameters;
// a later T is the extruder of an M109, say).
int command_words(const std::string& line) {
  const auto words = gcode::parse_words(line);
  if (!words) return -1;
  const auto gm = std::count_if(words->begin(), words->end(),
                                [](const gcode::Word& w) { return w.letter == 'G' || w.letter == 'M'; });
  return static_cast<int>(gm) + (!words->empty() && words->front().letter == 'T' ? 1 : 0);
}

// Marlin runs one command per line: a GRBL line goes as several, in the
// order in which GRBL carries out its words.
TEST(MarlinBridge, SendsOneCommandPerLine) {
  struct Case {
    std::string grbl;
    Lines sent;
  };
  const Case cases[] = {
      // The hub's own lines.
      {"G21 G90 G94 G0 Z5", {"G21", "G90", "G0 Z5"}},
      {"G21 G90 G94 M5", {"M5", "G21", "G90"}},
      {"G21 G94 G1 Z-1 F300", {"G21", "G1 Z-1 F300"}},
      {"G21 G94 G10 L20 P1 X0 Y0", {"G21", "G92 X0 Y0"}},
      {"G21 G90 G94 G54", {"G21", "G90"}},  // the active system: nothing to send
      {"G17 G21 G90 G94 G54 F600", {"G21", "G90", "G1 F600"}},
      {"$J=G91 G21 X1 F500", {"G91", "G1 X1 F500", "G90", "M400", "M114"}},
      // Job and console lines.
      {"G90 G0 X5 Y5", {"G90", "G0 X5 Y5"}},
      {"G0 G91 X1 Y1", {"G91", "G0 X1 Y1"}},
      {"G1 X10 Y5 S12000 F800 M3", {"M3 S12000", "G1 X10 Y5 F800"}},
      {"M3", {"M3 S0"}},  // a bare M3 would run at full power
      {"T2 M6", {"T2"}},
      {"M7 M8", {"M7", "M8"}},
      {"M9 G4 P0.5 M5", {"M5", "M9", "G4 P500"}},
      {"G20 G1 X1 F10", {"G20", "G1 X1 F10"}},  // the feed in the line's units
      {"G18 G55 G40 G49 G61 G80 G91.1 G92.1 G94", {"G18", "G55"}},
      {"G0 X5 M30", {"G0 X5", "M400", "M5", "G90"}},
      {"N10 G1 X5", {"G1 X5"}},
      {"G0 X1.23456 Y 1 0", {"G0 X1.23456 Y10"}},  // every digit kept
      {"G92 E0", {"G92 E0"}},
      {"F500", {"G1 F500"}},
      {"X5 E2", {"G0 X5 E2"}},
      // Marlin's own commands go as written, the command first.
      {"M104 S200", {"M104 S200"}},
      {"S200 M104", {"M104 S200"}},
      {"M109 S200 T0", {"M109 S200 T0"}},
  };
  for (const auto& c : cases) {
    MarlinBoard board;
    board.greet();
    const Lines sent = board.run(c.grbl + "\n");
    EXPECT_EQ(sent, c.sent) << c.grbl;
    EXPECT_EQ(board.replies(), "ok\r\n") << c.grbl;
    for (const auto& line : sent) EXPECT_EQ(command_words(line), 1) << line;
  }
}

// Marlin runs a line's first command alone: a GRBL command beside one of
// Marlin's own is refused whichever comes first. Before, "M220 S100 G0 X5"
// went as written, answered "ok", and X stayed. A command whose rest of
// line is a string to Marlin goes as written: "M117 hello G0 X5" went
// uppercased and split into letters ("M117 H E L L O G0 X5").
TEST(MarlinBridge, AMarlinCommandGoesAloneAndItsTextAsWritten) {
  struct Case {
    std::string grbl;
    Lines sent;
    std::string replies;
  };
  const auto refusal = [](std::string command) {
    return "error:Marlin runs one command per line: send " + command + " on a line of its own\r\n";
  };
  const Case cases[] = {
      {"M220 S100 G0 X5", {}, refusal("M220")},
      {"G0 X5 M220 S100", {}, refusal("M220")},
      {"M104 S200 M3", {}, refusal("M104")},
      {"T0 M109 S200", {}, refusal("M109")},
      {"M109 S200 T0", {"M109 S200 T0"}, "ok\r\n"},
      {"M117 hello G0 X5", {"M117 hello G0 X5"}, "ok\r\n"},
      {"m118 E1 Done (all) ; note", {"m118 E1 Done (all)"}, "ok\r\n"},
      {"M23 /Jobs/Part1.gco", {"M23 /Jobs/Part1.gco"}, "ok\r\n"},
      {"M117 " + std::string(80, 'x'), {}, "error:line too long for Marlin (M117 " + std::string(80, 'x') + ")\r\n"},
      {"M1170 S1", {"M1170 S1"}, "ok\r\n"},  // not a message: Marlin's own, uppercased
  };
  for (const auto& c : cases) {
    MarlinBoard board;
    board.greet();
    EXPECT_EQ(board.run(c.grbl + "\n"), c.sent) << c.grbl;
    EXPECT_EQ(board.replies(), c.replies) << c.grbl;
  }
}

// A command whose rest of line is a string to Marlin went as written before
// the check of GRBL's G28 and G30: "M810 G28|G0 X0" defined a macro of the
// board's that homes when called ("M810"), dropping the work zero, and
// "M28 a.gco" made the board write every later line to a card file rather
// than run it, a STOP's M112 included on a board without the emergency
// parser. Both are refused, nothing sent; a macro of other commands, a
// message naming G28 and M928 (the board logs the lines and runs them) go.
TEST(MarlinBridge, AStringThatWouldHomeOrWriteTheLinesToTheCardIsRefused) {
  const std::string card =
      "error:Marlin's M28 makes the board write the lines that follow to a file of its SD card instead of running "
      "them, until M29, a STOP included on a board without the emergency parser: it is not sent\r\n";
  const std::string homing =
      "error:Marlin's G28 homes the machine (and drops the axis's work zero) and its G30 probes the bed, where "
      "GRBL's go to a stored position: home with the home command ($H), and go to a machine position with G53 "
      "G0\r\n";
  struct Case {
    std::string grbl;
    Lines sent;
    std::string replies;
  };
  const Case cases[] = {
      {"M28 a.gco", {}, card},
      {"m28 /jobs/part 1.gco ; note", {}, card},
      {"M810 G28|G0 X0", {}, homing},
      {"M811 G0 X0|g 2 8 x", {}, homing},
      {"M812 G30", {}, homing},
      {"M819 G0 X1|M28 b.gco", {}, card},
      // Marlin's parser skips a line number and the blanks after a
      // command's letter, in a macro's commands too.
      {"M 28 X1", {}, card},
      {"M\t28 X1", {}, card},
      {"N10 M28 X1", {}, card},
      {"N1M28 X1", {}, card},
      {"M28.1 X1", {}, card},
      {"M810 G0 X1|m 28 f", {}, card},
      {"M810 G0 X1|M 28 X1", {}, card},
      {"M810 G0 X1|N1 M28 f", {}, card},
      {"N5 m 811 G0 X1|n2 g 28", {}, homing},
      {"M117 M 28 here", {"M117 M 28 here"}, "ok\r\n"},
      {"M810 G0 X10|G0 Y10", {"M810 G0 X10|G0 Y10"}, "ok\r\n"},
      {"M814 G0 X1|M117 G28 done", {"M814 G0 X1|M117 G28 done"}, "ok\r\n"},
      {"M810", {"M810"}, "ok\r\n"},
      {"M928 log.txt", {"M928 log.txt"}, "ok\r\n"},
  };
  for (const auto& c : cases) {
    MarlinBoard board;
    board.greet();
    EXPECT_EQ(board.run(c.grbl + "\n"), c.sent) << c.grbl;
    EXPECT_EQ(board.replies(), c.replies) << c.grbl;
  }
  MarlinBoard board;
  board.greet();
  i18n::set_language("fr");
  EXPECT_EQ(board.run("M28 a.gco\n"), Lines{});
  EXPECT_EQ(board.replies(),
            "error:le M28 de Marlin fait écrire les lignes suivantes dans un fichier de sa carte SD au lieu de les "
            "exécuter, jusqu'à M29, un ARRÊT compris sur une carte sans analyseur d'urgence : il n'est pas "
            "envoyé\r\n");
}

// Marlin has no program end (no M2; its M30 deletes a card file): M2 and
// M30 go as what a GRBL controller does there, in commands Marlin runs.
// Before, they went as written, and a job ending in M2 ended refused.
TEST(MarlinBridge, AProgramEndGoesAsWhatGrblDoesThere) {
  struct Case {
    std::string before;  // lines answered first
    std::string end;
    Lines sent;
    std::string modes;  // "$G" after it
  };
  const Case cases[] = {
      {"", "M2", {"M400", "M5", "G90"}, "[GC:G1 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]"},
      {"G18\nG55\nG91\nM8\nM3 S1000\nG1 X1 F100\n",
       "M30",
       {"M400", "M5", "M9", "G17", "G54", "G90"},
       "[GC:G1 G54 G17 G21 G90 G94 M5 M9 T0 F100 S1000]"},
      {"G20\n", "M7 M2", {"M7", "M400", "M5", "M9", "G90"}, "[GC:G1 G54 G17 G20 G90 G94 M5 M9 T0 F0 S0]"},
      // The line's move first, in the system in force.
      {"G55\n", "G0 X5 M30", {"G0 X5", "M400", "M5", "G54", "G90"}, "[GC:G1 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.end);
    MarlinBoard board;
    board.greet();
    board.run(c.before);
    board.replies();
    const Lines sent = board.run(c.end + "\n");
    EXPECT_EQ(sent, c.sent);
    for (const auto& line : sent) EXPECT_EQ(command_words(line), 1) << line;
    EXPECT_EQ(board.replies(), "ok\r\n");
    board.write("$G\n");
    EXPECT_EQ(board.replies(), c.modes + "\r\nok\r\n");
  }
}

// A board that runs the first command of each line, as Marlin does: the XY
// targets of the moves it makes.
std::vector<std::pair<double, double>> targets_on_marlin(const Lines& lines) {
  std::vector<std::pair<double, double>> targets;
  bool absolute = true;
  double x = 0;
  double y = 0;
  for (const auto& line : lines) {
    const auto words = gcode::parse_words(line);
    if (!words || words->empty()) continue;
    const gcode::Word& command = words->front();
    if (command.is('G', 90)) absolute = true;
    if (command.is('G', 91)) absolute = false;
    if (!command.is('G', 0) && !command.is('G', 1)) continue;
    for (const auto& word : *words) {
      if (word.letter == 'X') x = absolute ? word.value : x + word.value;
      if (word.letter == 'Y') y = absolute ? word.value : y + word.value;
    }
    targets.emplace_back(x, y);
  }
  return targets;
}

TEST(MarlinBridge, AJobReachesItsTargetsOnABoardThatRunsOneCommandPerLine) {
  MarlinBoard board;
  board.greet();
  const Lines sent = board.run("G21 G90\nG0 Z5\nG0 X1 Y1\nG90 G0 X5 Y5\nG0 X6 Y6\nG0 G91 X1 Y1\nG90\nG0 X0 Y0\n");
  for (const auto& line : sent) EXPECT_EQ(command_words(line), 1) << line;
  const std::vector<std::pair<double, double>> expected = {{0, 0}, {1, 1}, {5, 5}, {6, 6}, {7, 7}, {0, 0}};
  EXPECT_EQ(targets_on_marlin(sent), expected);  // the first: G0 Z5
}

// Marlin's shipped builds have no G53: a move in machine coordinates goes in
// the board's logical ones, by the offset of a report taken at rest just
// before it.
TEST(MarlinBridge, MovesInMachineCoordinatesInTheBoardsLogicalOnes) {
  struct Case {
    std::string grbl;
    Lines sent;
  };
  // The tool at machine (10, 5, -2), where a G92 has put the work origin.
  const Case cases[] = {
      {"G21 G94 G53 G0 Z-0.5", {"G21", "M400", "M114", "G0 Z1.5"}},
      {"G21 G53 G0 Z-1", {"G21", "M400", "M114", "G0 Z1"}},
      {"G53 G1 X0 Y0 F500", {"M400", "M114", "G1 X-10 Y-5 F500"}},
      {"$J=G53 X-10 F1000", {"M400", "M114", "G1 X-20 F1000", "M400", "M114"}},
      // G53 ignores the distance mode, the board's move does not.
      {"G91 G53 G0 Z0", {"G91", "M400", "M114", "G90", "G0 Z2", "G91"}},
      {"G20 G53 G0 X1", {"G20", "M400", "M114", "G0 X0.606"}},
      {"$J=G53 G20 X1 F10", {"G20", "M400", "M114", "G1 X0.606 F10", "G21", "M400", "M114"}},
  };
  for (const auto& c : cases) {
    MarlinBoard board;
    board.greet();
    read_steps_per_unit(board, "M92 X80 Y80 Z80");
    board.feed("X:0.00 Y:0.00 Z:0.00 E:0.00 Count X:0 Y:0 Z:0\n");  // before the G92: no offset
    const Lines sent = board.run(c.grbl + "\n", [](const std::string& line) {
      return line == "M114" ? std::string("X:0.00 Y:0.00 Z:0.00 E:0.00 Count X:800 Y:400 Z:-160\n") : "";
    });
    EXPECT_EQ(sent, c.sent) << c.grbl;
    EXPECT_EQ(board.replies(), "ok\r\n") << c.grbl;
  }
}

// The M400 before a move in machine coordinates leaves that move planned,
// not made: the board shows "Run" until an M400 after it has answered.
// Before, that first M400 counted, and the board showed "Idle" for the
// whole move, a jog sent meanwhile accepted.
TEST(MarlinBridge, AMoveInMachineCoordinatesShowsTheBoardRunningUntilItEnds) {
  struct Case {
    std::string grbl;
    std::string state_after;  // once every line is answered
  };
  const Case cases[] = {
      {"G53 G0 X0", "<Run|"},
      {"G21 G53 G1 Z-1 F300", "<Run|"},
      {"$J=G53 X-10 F1000", "<Idle|"},  // its own M400 follows the move
  };
  const std::string report = "X:0.00 Y:0.00 Z:0.00 E:0.00 Count X:800 Y:400 Z:-160\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.grbl);
    MarlinBoard board;
    board.greet();
    read_steps_per_unit(board, "M92 X80 Y80 Z80");
    board.run(c.grbl + "\n", [&](const std::string& line) { return line == "M114" ? report : std::string(); });
    EXPECT_EQ(board.replies(), "ok\r\n");
    board.write("?");
    EXPECT_EQ(board.replies().substr(0, c.state_after.size()), c.state_after);
  }
  // The translator's own M400 after the move ends the run.
  MarlinBoard board;
  board.greet();
  read_steps_per_unit(board, "M92 X80 Y80 Z80");
  board.run("G53 G0 X0\n", [&](const std::string& line) { return line == "M114" ? report : std::string(); });
  board.replies();
  board.now += 150;
  board.bridge.tick(board.now);
  EXPECT_EQ(board.run("", [&](const std::string& line) { return line == "M114" ? report : std::string(); }),
            (Lines{"M400", "M114"}));
  board.write("?");
  EXPECT_EQ(board.replies().substr(0, 6), "<Idle|");
}

TEST(MarlinBridge, RefusesAMoveInMachineCoordinatesWhileTheirOffsetIsUnknown) {
  const std::string refusal =
      "error:move in machine coordinates (G53) not made: Marlin's machine position is unknown (the board reports no "
      "step counts, or its steps per unit $100 to $102 have not been read)\r\n";
  const auto report = [](std::string text) {
    return [text](const std::string& line) { return line == "M114" ? text + "\n" : std::string(); };
  };
  {
    SCOPED_TRACE("steps per unit not read");
    MarlinBoard board;
    board.greet();
    EXPECT_EQ(board.run("G21 G94 G53 G0 Z-0.5\n", report("X:0.00 Y:0.00 Z:0.00 E:0.00 Count X:800 Y:400 Z:-160")),
              (Lines{"G21", "M400", "M114"}));
    EXPECT_EQ(board.replies(), refusal);
  }
  {
    SCOPED_TRACE("no step counts in the report at rest");
    MarlinBoard board;
    board.greet();
    read_steps_per_unit(board, "M92 X80 Y80 Z80");
    board.feed("X:0.00 Y:0.00 Z:0.00 E:0.00 Count X:800 Y:400 Z:-160\n");  // an older report
    EXPECT_EQ(board.run("G91 G53 G0 Z0\n", report("X:0.00 Y:0.00 Z:0.00 E:0.00")),
              (Lines{"G91", "M400", "M114", "G90", "G91"}));
    EXPECT_EQ(board.replies(), refusal);
    board.write("$G\n");
    EXPECT_EQ(board.replies(), "[GC:G0 G54 G17 G21 G91 G94 M5 M9 T0 F0 S0]\r\nok\r\n");
  }
}

// "G55" on a board built without coordinate systems: nothing of the line
// runs, whatever went before it.
TEST(MarlinBridge, ALineTheBoardDoesNotKnowFailsItsCommand) {
  MarlinBoard board;
  board.greet();
  const auto unknown = [](const std::string& line) {
    return line == "G55" ? "echo:Unknown command: \"" + line + "\"\n" : std::string();
  };
  EXPECT_EQ(board.run("G21 G55 G0 X1 Y1\n", unknown), (Lines{"G21", "G55"}));
  EXPECT_EQ(board.replies(), "error:command unknown to Marlin: G55\r\n");
  EXPECT_EQ(board.run("G0 X2\n", unknown), Lines{"G0 X2"});
  EXPECT_EQ(board.replies(), "ok\r\n");
}

// A line the board refuses has not run, nor has the rest of its GRBL line:
// the modes are what the board ran. Before, "G20" refused left the
// translator in inches (its next "G0 X1" moved 1 mm, the hub believing
// inches), and "G55 G0 X0" refused left G55 in force.
TEST(MarlinBridge, ALineTheBoardRefusesChangesNoMode) {
  struct Case {
    std::string grbl;
    std::string refused;  // the board line answered "Unknown command"
    Lines sent;
    std::string replies;
    std::string modes;  // "$G"
  };
  const auto error = [](std::string line) { return "error:command unknown to Marlin: " + line + "\r\n"; };
  const Case cases[] = {
      {"G20\nG0 X1\n", "G20", {"G20", "G0 X1"}, error("G20") + "ok\r\n", "[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]"},
      {"G55 G0 X0\n", "G55", {"G55"}, error("G55"), "[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]"},
      // What ran before the refused line stays; the rest of its line goes.
      {"G91\nG1 X1 F100\nG90 G55 G0 X1 M3 S1000\n",
       "G55",
       {"G91", "G1 X1 F100", "M3 S1000", "G55"},
       "ok\r\nok\r\n" + error("G55"),
       "[GC:G1 G54 G17 G21 G91 G94 M3 M9 T0 F100 S1000]"},
      // The lines after it keep their own changes.
      {"G20\nG91\n", "G20", {"G20", "G91"}, error("G20") + "ok\r\n", "[GC:G0 G54 G17 G21 G91 G94 M5 M9 T0 F0 S0]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.grbl);
    MarlinBoard board;
    board.greet();
    EXPECT_EQ(board.run(c.grbl,
                        [&](const std::string& line) {
                          return line == c.refused ? "echo:Unknown command: \"" + line + "\"\n" : std::string();
                        }),
              c.sent);
    EXPECT_EQ(board.replies(), c.replies);
    board.write("$G\n");
    EXPECT_EQ(board.replies(), c.modes + "\r\nok\r\n");
  }
}

// The greeting's lines 0 to 4 acknowledged: the next line is N5.
void reach_line_5(MarlinBoard& board) { board.greet(); }

TEST(MarlinBridge, ResendsTheLineAskedForWithOneCompletion) {
  for (const std::string request : {"Resend: 5", "rs 5", "Resend: N5"}) {
    MarlinBoard board;
    reach_line_5(board);
    board.write("G1 X10\n");
    const std::string first = board.output();
    EXPECT_EQ(first.substr(0, 3), "N5 ");
    board.feed(request + "\nok\n");
    EXPECT_EQ(board.output(), first) << request;
    EXPECT_EQ(board.replies(), "");
    board.feed("ok\n");
    EXPECT_EQ(board.replies(), "ok\r\n") << request;
    board.feed("ok\n");  // nothing in flight: ignored
    EXPECT_EQ(board.replies(), "");
  }
}

TEST(MarlinBridge, ResendsFromAnOlderLine) {
  MarlinBoard board;
  reach_line_5(board);
  board.write("G1 X10\n");
  board.output();
  board.feed("Resend: 4\nok\n");
  EXPECT_EQ(unframed(board.output()), "M9");
  board.feed("ok\n");
  EXPECT_EQ(board.replies(), "");  // line 4 counts for nobody
  EXPECT_EQ(unframed(board.output()), "G1 X10");
  board.feed("ok\n");
  EXPECT_EQ(board.replies(), "ok\r\n");
}

TEST(MarlinBridge, ALineRejectedSixTimesFailsAndTheNumberingRestarts) {
  MarlinBoard board;
  reach_line_5(board);
  board.write("G1 X10\n");
  const std::string rejected = board.output();
  board.write("G1 X20\n");  // waits behind it
  for (int i = 0; i < 5; ++i) {
    board.feed("Error:checksum mismatch, Last Line: 4\nResend: 5\nok\n");
    EXPECT_EQ(board.output(), rejected) << i;
  }
  board.feed("Error:checksum mismatch, Last Line: 4\nResend: 5\nok\n");
  EXPECT_EQ(board.replies(), "error:noisy serial link: Marlin still rejects the line after 5 resends\r\n");
  // Before any further line the board's numbering moves past the abandoned
  // line, which a later resend request can no longer reach.
  EXPECT_EQ(board.output(), "N6 M110 N6*125\n");
  board.feed("ok\n");
  EXPECT_EQ(board.output().substr(0, 10), "N7 G1 X20*");
  // Even a request for the abandoned number never brings it back.
  board.feed("Resend: 5\nok\n");
  EXPECT_EQ(board.output(), "N6 M110 N6*125\n");
  board.feed("ok\n");
  EXPECT_EQ(board.output().substr(0, 10), "N7 G1 X20*");
  board.feed("ok\n");
  EXPECT_EQ(board.replies(), "ok\r\n");
}

TEST(MarlinBridge, EmergencyStopsAndBoardStops) {
  MarlinBoard board;
  board.greet();
  board.write("G1 X100 F100\n");
  board.output();
  board.write("\x18\x18");
  EXPECT_EQ(board.output(), "M112\nM112\n");
  EXPECT_EQ(board.replies(), "ALARM:60\r\n");
  board.write("G0 X1\n");
  EXPECT_EQ(board.replies(),
            "error:Marlin board halted: press its reset button (or switch the power off and on again)\r\n");
  board.write("?");
  EXPECT_EQ(board.replies().substr(0, 7), "<Alarm|");
  board.feed("start\n");
  board.bridge.tick(board.now);
  board.greet();

  const std::string stop = "Error:Printer stopped due to errors. Fix the error and use M999 to restart.\n";
  board.feed(stop + stop);
  EXPECT_EQ(board.replies(), "ALARM:61\r\nALARM:61\r\n");
  EXPECT_EQ(board.run("$X\n"), Lines{"M999"});
  EXPECT_EQ(board.replies(), "ok\r\n");
  board.write("?");
  EXPECT_EQ(board.replies().substr(0, 6), "<Idle|");
}

// Without the emergency parser the board reads M112 in turn: the STOP goes
// ahead of every line of ours, and the halt is reported only once the
// board says so; meanwhile the machine may move, and nothing else goes.
TEST(MarlinBridge, AStopToABoardThatReadsItInTurnWaitsForTheBoardsHalt) {
  MarlinBoard board;
  board.greet("Cap:EMERGENCY_PARSER:0\n");
  EXPECT_TRUE(board.bridge.board_build().stop_in_turn);
  board.write("G1 X100 F100\nG1 X0\n");
  EXPECT_EQ(unframed(board.output()), "G1 X100 F100");
  board.write("\x18");
  EXPECT_EQ(board.output(), "M112\n");
  EXPECT_EQ(board.replies(), "");
  board.write("?");
  EXPECT_EQ(board.replies().substr(0, 5), "<Run|");
  board.write("G0 X1\n");
  EXPECT_EQ(board.replies(),
            "error:STOP on its way: the Marlin board reads it after the line in hand, then halts\r\n");
  board.feed("ok\n");
  board.now = 5'000;
  board.bridge.tick(board.now);
  EXPECT_EQ(board.output(), "");
  board.feed("Error:Printer halted. kill() called!\n");
  EXPECT_EQ(board.replies(), "ALARM:60\r\n");
  board.write("?");
  EXPECT_EQ(board.replies().substr(0, 7), "<Alarm|");
}

// A board built without a spindle or coolant answers the greeting's M5 and
// M9 "Unknown command": the M5 and M9 of ours (a program end, a reset) and
// of a job's lines go as nothing there, as GRBL takes stopping what does
// not run; the rest of their line goes.
TEST(MarlinBridge, StoppingWhatTheBoardLacksSendsNothing) {
  MarlinBoard board;
  board.greet("Cap:EMERGENCY_PARSER:1\n", "echo:Unknown command: \"M5\"\n", "echo:Unknown command: \"M9\"\n");
  EXPECT_EQ(board.bridge.board_build(), (machine::BoardBuild{.no_cutter = true, .no_coolant = true}));
  EXPECT_EQ(board.run("M5 M9\nG0 X5 M5\nM2\n"), (Lines{"G0 X5", "M400", "G90"}));
  EXPECT_EQ(board.replies(), "ok\r\nok\r\nok\r\n");
  board.write("\x19");
  EXPECT_EQ(board.output(), "M410\n");
  board.feed("ok\n");
  EXPECT_EQ(unframed(board.output()), "M400");
}

// A board running a job of its own card (its answer to M27) is not sent
// the greeting's M5 and M9, which would stop its spindle mid-cut. Its
// build is learned from the first M5 or M9 it answers "Unknown command",
// which then goes as nothing, the rest of its line run.
TEST(MarlinBridge, ABoardRunningAJobOfItsOwnCardIsNotAskedToStopItsSpindle) {
  MarlinBoard board;
  const std::string greeting[][2] = {{"N0 M110 N0*125\n", "ok\n"},
                                     {"N1 M115*39\n", "Cap:EMERGENCY_PARSER:1\nok\n"},
                                     {"N2 M27*20\n", "SD printing byte 2048/50000\nok\n"}};
  for (const auto& [line, answer] : greeting) {
    EXPECT_EQ(board.output(), line);
    board.feed(answer);
  }
  EXPECT_EQ(board.replies(), "Grbl 1.1 [Marlin]\r\n");
  EXPECT_EQ(board.output(), "");
  EXPECT_EQ(board.bridge.board_build(), machine::BoardBuild{});
  const auto unknown = [](const std::string& line) {
    return line == "M5" ? std::string("echo:Unknown command: \"M5\"\n") : std::string();
  };
  EXPECT_EQ(board.run("G0 X5 M5\n", unknown), (Lines{"M5", "G0 X5"}));
  EXPECT_EQ(board.replies(), "ok\r\n");
  EXPECT_TRUE(board.bridge.board_build().no_cutter);
  EXPECT_EQ(board.run("M5\n"), Lines{});
  EXPECT_EQ(board.replies(), "ok\r\n");
  // The board's answer to a console M27 is shown as it comes.
  const auto not_printing = [](const std::string&) { return std::string("Not SD printing\n"); };
  EXPECT_EQ(board.run("M27\n", not_printing), Lines{"M27"});
  EXPECT_EQ(board.replies(), "[MSG:Not SD printing]\r\nok\r\n");
}

// A job's next line comes as soon as its last is answered: the moves are
// waited for (M400) only once the driver has been quiet for 150 ms since
// its last line and its last answer, not between a job's moves.
TEST(MarlinBridge, WaitsForTheMovesOnlyOnceTheDriverIsQuiet) {
  MarlinBoard board;
  board.greet();
  board.write("G1 X10 F600\n");
  board.output();
  board.now = 500;  // the move was answered once planned, a while after
  board.feed("ok\n");
  EXPECT_EQ(board.replies(), "ok\r\n");
  board.now = 600;
  board.bridge.tick(board.now);
  EXPECT_EQ(board.output(), "");
  board.now = 650;
  board.bridge.tick(board.now);
  EXPECT_EQ(unframed(board.output()), "M400");
}

// A board that restarts ("start") counts from zero where it stands, its
// modes back to their start values: what it reported before is gone.
// Before, the machine position, the offset and the modes of the board as
// it stood before the restart were still reported.
TEST(MarlinBridge, ARestartForgetsThePositionAndTheModes) {
  MarlinBoard board;
  board.greet();
  board.run("$$\n", [](const std::string&) { return std::string("echo:  M92 X80.00 Y80.00 Z400.00\n"); });
  board.run("G20\nG91\nM3 S1000\nG1 X1 F20\n");
  board.feed("X:10.00 Y:20.00 Z:5.00 E:0.00 Count X:1600 Y:1600 Z:2000\n");
  board.replies();
  board.write("?");
  EXPECT_EQ(board.replies(), "<Run|MPos:20,20,5|FS:508,1000|WCO:10,0,0|Ov:100,100,100|A:S>\r\n");

  board.feed("start\necho:Marlin 2.1.2.1\n");
  EXPECT_EQ(board.replies(), "[MSG:Marlin 2.1.2.1]\r\n");
  // A line written before the next tick goes after the board's line
  // numbers are set anew, numbered from them.
  board.write("G90\n");
  board.greet();
  EXPECT_EQ(board.output(), "N5 G90*21\n");
  board.feed("ok\n");
  EXPECT_EQ(board.replies(), "ok\r\n");
  board.bridge.tick(board.now);
  board.write("?");
  EXPECT_EQ(board.replies(), "<Idle|MPos:0,0,0|FS:0,0|WCO:0,0,0|Ov:100,100,100>\r\n");
  board.write("$G\n");
  EXPECT_EQ(board.replies(), "[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]\r\nok\r\n");
}

// A line written as the board restarts reaches it after its start lines,
// and its answer (a line number out of turn) is read with them, before the
// greeting's first line has even left, or after: it is nobody's. Taken for
// that line's, every later answer came one line early, the greeting's
// answers credited to the wrong lines; read after the greeting's first line
// had left, that line went again, and the board answered it twice.
TEST(MarlinBridge, AnAnswerToALineFromBeforeARestartIsNobodys) {
  const std::string stale = "Error:Line Number is not Last Line Number+1, Last Line: 0\nResend: 1\nok\n";
  for (const bool read_with_start_lines : {true, false}) {
    SCOPED_TRACE(read_with_start_lines ? "read with the start lines" : "read once the greeting has begun");
    MarlinBoard board;
    board.greet();
    board.write("G1 X5 F600\n");
    EXPECT_EQ(unframed(board.output()), "G1 X5 F600");
    if (read_with_start_lines) {
      board.feed("start\necho:Marlin 2.1.2.1\n" + stale);
      EXPECT_EQ(board.replies(), "[MSG:Marlin 2.1.2.1]\r\n");
      board.greet();
    } else {
      board.feed("start\necho:Marlin 2.1.2.1\n");
      EXPECT_EQ(board.replies(), "[MSG:Marlin 2.1.2.1]\r\n");
      EXPECT_EQ(board.output(), "N0 M110 N0*125\n");
      board.feed(stale);
      EXPECT_EQ(board.output(), "");  // nothing written again
      const std::string lines[] = {"N1 M115*39\n", "N2 M27*20\n", "N3 M5*37\n", "N4 M9*46\n", ""};
      const std::string answers[] = {"ok\n", "Cap:EMERGENCY_PARSER:1\nok\n", "echo:Unknown command: \"M27\"\nok\n",
                                     "ok\n", "ok\n"};
      for (std::size_t i = 0; i < 5; ++i) {
        board.feed(answers[i]);
        EXPECT_EQ(board.output(), lines[i]);
      }
      EXPECT_EQ(board.replies(), "Grbl 1.1 [Marlin]\r\n");
    }
    board.write("G0 X1\n");
    EXPECT_EQ(unframed(board.output()), "G0 X1");
    board.feed("ok\n");
    EXPECT_EQ(board.replies(), "ok\r\n");
  }
}

// The board runs a quick stop as it receives it, and a move already on the
// wire after it: once the board answers that move, the stop goes again.
TEST(MarlinBridge, AQuickStopGoesAgainOnceTheMoveOnTheWireIsTaken) {
  struct Case {
    const char* name;
    const char* stop;
    const char* next;  // after the stops: a reset's own lines, nothing of the jog
  };
  for (const Case& c : {Case{"reset", "\x19", "M5"}, Case{"jog cancel", "\x85", ""}}) {
    SCOPED_TRACE(c.name);
    MarlinBoard board;
    board.greet();
    board.write("$J=G91 X10 F2000\n");
    EXPECT_EQ(unframed(board.output()), "G91");
    board.feed("ok\n");
    EXPECT_EQ(unframed(board.output()), "G1 X10 F2000");
    board.write(c.stop);
    EXPECT_EQ(board.output(), "M410\n");
    board.feed("ok\n");  // the move's
    EXPECT_EQ(board.output(), "M410\n");
    board.feed("ok\nok\n");  // the two stops'
    EXPECT_EQ(unframed(board.output()), c.next);
  }
}

TEST(MarlinBridge, AHoldEndsOnlyWhenTheBoardHasStopped) {
  MarlinBoard board;
  board.greet();
  board.write("G1 X100 F100\n");
  board.output();
  board.write("!G1 X200\n?");
  EXPECT_EQ(board.replies().substr(0, 8), "<Hold:1|");
  board.feed("ok\n");  // the first move is planned, not done
  EXPECT_EQ(board.replies(), "ok\r\n");
  EXPECT_EQ(unframed(board.output()), "M400");
  board.write("?");
  EXPECT_EQ(board.replies().substr(0, 8), "<Hold:1|");
  board.feed("ok\n");
  EXPECT_EQ(unframed(board.output()), "M114");
  board.feed("X:100.00 Y:0.00 Z:0.00 E:0.00 Count X:8000 Y:0 Z:0\nok\n");
  board.write("?");
  EXPECT_EQ(board.replies().substr(0, 8), "<Hold:0|");
  EXPECT_EQ(board.output(), "");  // G1 X200 waits for the resume
  board.write("~");
  EXPECT_EQ(unframed(board.output()), "G1 X200");
}

TEST(MarlinBridge, JudgesProbesInAbsoluteMillimetres) {
  const auto answer = [](std::string z) {
    return [z](const std::string& line) { return line == "M114" ? "X:0.00 Y:0.00 Z:" + z + " E:0.00\n" : ""; };
  };
  MarlinBoard board;
  board.greet();
  EXPECT_EQ(board.run("G21 G90 G94 G38.2 Z-25 F100\n", answer("-3.20")),
            (Lines{"G21", "G90", "G38.2 Z-25 F100", "M400", "M114"}));
  EXPECT_EQ(board.replies(), "[PRB:0,0,-3.2:1]\r\nok\r\n");
  EXPECT_EQ(board.run("G38.2 Z-10 F100\n", answer("-3.20")), (Lines{"G38.2 Z-10 F100", "M400", "M114"}));
  EXPECT_EQ(board.replies(), "[PRB:0,0,-3.2:1]\r\nok\r\n");

  board.run("G38.2 Z-10 F100\n", answer("-10.00"));
  EXPECT_EQ(board.replies(),
            "[PRB:0,0,-10:0]\r\nerror:probing failed: the probe touched nothing within the requested travel\r\n");

  // No position after the move: nothing proves a contact.
  board.run("G38.2 Z-20 F100\n");
  EXPECT_EQ(board.replies().substr(0, 18), "[PRB:0,0,-10:0]\r\ne");

  board.run("G38.2 Z-10 F100\n", [](const std::string& line) {
    return line.starts_with("G38") ? std::string("Error:Failed to reach target\n") : "";
  });
  EXPECT_EQ(board.replies(), "[PRB:0,0,-10:0]\r\nerror:Failed to reach target\r\n");

  EXPECT_EQ(board.run("G91 G38.2 Z-5 F100\n"), Lines{});
  EXPECT_EQ(board.replies(), "error:probing on Marlin needs absolute millimetres: put G90 G21 in the probing line\r\n");
  EXPECT_EQ(board.run("G20 G38.2 Z-1 F10\n"), Lines{});
}

TEST(MarlinBridge, ReadsTheBoardsReports) {
  MarlinBoard board;
  board.greet();
  board.run("$I\n", [](const std::string&) {
    return "FIRMWARE_NAME:Marlin 2.1.2.1 (Feb 2024) SOURCE_CODE_URL:github.com PROTOCOL_VERSION:1.0\n"
           "Cap:AUTOREPORT_POS:1\nCap:EEPROM:1\n";
  });
  EXPECT_EQ(board.replies(), "[VER:Marlin 2.1.2.1:]\r\nok\r\n");
  EXPECT_EQ(board.run("$I\n"), Lines{"M115"});  // M154 S1 went with the first
  board.replies();

  board.run("$$\n", [](const std::string& line) {
    return line == "M503" ? std::string(
                                "echo:; Steps per unit:\necho:  M92 X80.00 Y80.00 Z400.00\n"
                                "echo:  M203 X50.00 Y50.00 Z8.00\n")
                          : "";
  });
  EXPECT_EQ(board.replies(), "$100=80\r\n$101=80\r\n$102=400\r\n$110=3000\r\n$111=3000\r\n$112=480\r\nok\r\n");
  board.feed("X:10.00 Y:20.00 Z:5.00 E:0.00 Count X:1600 Y:1600 Z:2000\n");
  board.write("?");
  EXPECT_EQ(board.replies(), "<Idle|MPos:20,20,5|FS:0,0|WCO:10,0,0|Ov:100,100,100>\r\n");
  // Read again (after a restart, say): until the new answer is in, the
  // machine position still comes from the steps per unit read before.
  board.write("$$\n");
  EXPECT_EQ(unframed(board.output()), "M503");
  board.write("?");
  EXPECT_EQ(board.replies(), "<Idle|MPos:20,20,5|FS:0,0|WCO:10,0,0|Ov:100,100,100>\r\n");
  board.feed("echo:  M92 X160.00 Y80.00 Z400.00\nok\n");
  EXPECT_EQ(board.replies(), "$100=160\r\n$101=80\r\n$102=400\r\nok\r\n");
  board.write("?");
  EXPECT_EQ(board.replies(), "<Idle|MPos:10,20,5|FS:0,0|WCO:0,0,0|Ov:100,100,100>\r\n");

  board.run("M7\n", [](const std::string&) { return std::string("echo:Unknown command: \"M7\"\n"); });
  EXPECT_EQ(board.replies(), "error:command unknown to Marlin: M7\r\n");
  board.feed("Error:Something odd\necho:Active Extruder: 0\nT:21.3 /0.0\n");
  EXPECT_EQ(board.replies(), "[MSG:ERR: Something odd]\r\n[MSG:Active Extruder: 0]\r\n");
}

// A CoreXY board counts its motors' steps: A = X + Y, B = X - Y.
TEST(MarlinBridge, ReadsTheMachinePositionFromTheMotorsOfACoreXYBoard) {
  struct Case {
    std::string m92;
    std::string report;  // a machine at (10, 5, -2), its work origin there
  };
  const Case cases[] = {
      {"M92 X80 Y80 Z80", "X:0.00 Y:0.00 Z:0.00 E:0.00 Count A:1200 B:400 Z:-160"},
      {"M92 X80 Y160 Z400", "X:0.00 Y:0.00 Z:0.00 E:0.00 Count A:1600 B:0 Z:-800"},
  };
  for (const Case& c : cases) {
    MarlinBoard board;
    board.greet();
    read_steps_per_unit(board, c.m92);
    board.feed(c.report + "\n");
    board.write("?");
    EXPECT_EQ(board.replies(), "<Idle|MPos:10,5,-2|FS:0,0|WCO:10,5,-2|Ov:100,100,100>\r\n") << c.report;
  }
}

// A lost "ok" leaves the board waiting for the next line and the job for
// that "ok": the line is named once the board has neither answered it nor
// said it is busy for 10 s, and the board is shown standing still.
TEST(MarlinBridge, NamesALineTheBoardLeavesUnanswered) {
  const std::string report = "X:0.00 Y:0.00 Z:0.00 E:0.00 Count X:0 Y:0 Z:0\n";  // auto-reported
  const std::string named =
      "[MSG:Marlin has not answered the line “N5 G1 X100 F100” for 10 s and does not say it is busy: its “ok” may "
      "have been lost on the line. The job waits for it: press STOP, or the board's reset button]\r\n";
  MarlinBoard board;
  board.greet();
  board.write("G1 X100 F100\n");
  EXPECT_EQ(unframed(board.output()), "G1 X100 F100");
  board.now = 5'000;
  board.feed("echo:busy: processing\n" + report);
  board.now = 14'999;
  board.feed(report);
  board.bridge.tick(board.now);
  board.write("?");
  EXPECT_EQ(board.replies().substr(0, 5), "<Run|");
  board.now = 15'000;  // 10 s after the last busy word
  board.feed(report);
  board.bridge.tick(board.now);
  EXPECT_EQ(board.replies(), named);
  board.write("?");
  EXPECT_EQ(board.replies().substr(0, 6), "<Idle|");
  board.now = 60'000;
  board.feed(report);
  board.bridge.tick(board.now);
  EXPECT_EQ(board.replies(), "");  // once per line
  board.feed("X:1.00 Y:0.00 Z:0.00 E:0.00 Count X:80 Y:0 Z:0\n");
  board.write("?");
  EXPECT_EQ(board.replies().substr(0, 5), "<Run|");  // it moves after all
  board.feed("ok\n");
  EXPECT_EQ(board.replies(), "ok\r\n");

  // The next line is named in its turn, in the driver's language.
  i18n::set_language("fr");
  board.write("G1 X0\n");
  board.output();
  board.now = 70'000;
  board.bridge.tick(board.now);
  EXPECT_EQ(board.replies(),
            "[MSG:Marlin n'a pas répondu à la ligne « N6 G1 X0 » depuis 10 s et ne se dit pas occupé : son « ok » "
            "s'est peut-être perdu sur la liaison. Le travail l'attend : appuyez sur ARRÊT, ou sur le bouton de "
            "remise à zéro de la carte]\r\n");
}

// Random board lines and random driver bytes, seeded: nothing breaks under
// the sanitizers, and every reply line ends with CR LF.
TEST(MarlinBridge, RandomRepliesAndWrites) {
  std::mt19937 random(2912);
  const std::vector<std::string> pieces = {"ok",
                                           "ok T:20",
                                           "Resend: ",
                                           "rs N",
                                           "start",
                                           "X:",
                                           " Y:",
                                           " Z:",
                                           "Count",
                                           "Error:",
                                           "echo:",
                                           "Unknown command:",
                                           "!!",
                                           "busy:",
                                           "FIRMWARE_NAME:",
                                           "Cap:AUTOREPORT_POS:1",
                                           "1",
                                           "-2.5",
                                           "99999999999",
                                           "\"",
                                           "\n",
                                           "\r",
                                           "\xff"};
  const std::string grbl = "G1X$J=?!~\x18\x19\x85\x91\xA0 \n0F1G38.2P4";
  MarlinBoard board;
  for (int round = 0; round < 3000; ++round) {
    board.now += random() % 300;
    std::string bytes;
    for (int i = random() % 6; i >= 0; --i) bytes += pieces[random() % pieces.size()];
    board.feed(bytes);
    std::string written;
    for (int i = random() % 6; i >= 0; --i) written.push_back(grbl[random() % grbl.size()]);
    board.write(written);
    board.bridge.tick(board.now);
    board.output();
    const std::string replies = board.replies();
    if (!replies.empty()) {
      ASSERT_TRUE(replies.ends_with("\r\n")) << replies;
    }
  }
}

}  // namespace
}  // namespace vemro::bridge
