#include "virtual/marlin_sim.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "profiles/device_profile.hpp"
#include "virtual/setup_from_profile.hpp"

namespace vemro::virt {
namespace {

std::string numbered(long long n, std::string_view command) {
  const std::string body = fmt::format("N{} {}", n, command);
  unsigned sum = 0;
  for (const char c : body) sum ^= static_cast<unsigned char>(c);
  return fmt::format("{}*{}", body, sum);
}

constexpr std::string_view kStartLines = "start\necho:Marlin 2.1.2.1 (Vemro, carte virtuelle)\n";

SimSetup marlin_setup(MarlinBuild build = {}) {
  SimSetup setup = setup_from_profile(profiles::DeviceProfile::for_firmware(profiles::Firmware::marlin));
  setup.marlin = build;
  return setup;
}

class MarlinSimTest : public ::testing::Test {
 protected:
  MarlinSimTest() : core(marlin_setup()) { EXPECT_EQ(board.take_output(core), kStartLines); }

  // A board of that build, just started, in place of the one there was.
  void rebuild(MarlinBuild build) {
    core = CncSim(marlin_setup(build));
    board = MarlinSim{};
    EXPECT_EQ(board.take_output(core), kStartLines);
  }

  // Sends the lines and lets `ms` pass (to rest when infinite).
  std::string exchange(std::string_view lines, double ms = std::numeric_limits<double>::infinity()) {
    board.input(core, lines);
    board.run_for(core, ms);
    return board.take_output(core);
  }

  CncSim core;
  MarlinSim board;
};

TEST_F(MarlinSimTest, ChecksLineNumbersAndChecksums) {
  EXPECT_EQ(exchange(numbered(1, "G1 X10 F1000") + "\n"), "ok\n");
  EXPECT_EQ(exchange(numbered(3, "G0 X0") + "\n"),
            "Error:Line Number is not Last Line Number+1, Last Line: 1\nResend: 2\nok\n");
  const std::string body = "N2 G0 X0";
  for (const std::string& bad : {body + "*1", body + "*", body + "*256"}) {
    EXPECT_EQ(exchange(bad + "\n"), "Error:checksum mismatch, Last Line: 1\nResend: 2\nok\n") << bad;
  }
  EXPECT_EQ(exchange(body + "\n"), "Error:No Checksum with line number, Last Line: 1\nResend: 2\nok\n");
  EXPECT_EQ(exchange(numbered(0, "M110 N41") + "\n"), "ok\n");
  EXPECT_EQ(exchange(numbered(42, "M114") + "\n").substr(0, 7), "X:10.00");
  // Without a line number nothing is checked.
  EXPECT_EQ(exchange("M400\n"), "ok\n");
  // Blanks between a command's letter and its number are skipped, a
  // numbered line's too.
  EXPECT_EQ(exchange("m 114\n").substr(0, 7), "X:10.00");
  EXPECT_EQ(exchange("M\t114\n").substr(0, 7), "X:10.00");
  EXPECT_EQ(exchange(numbered(43, "M 114") + "\n").substr(0, 7), "X:10.00");
}

TEST_F(MarlinSimTest, AnswersInMarlinsWords) {
  // One extruder: T0 is taken.
  EXPECT_EQ(exchange("M6\nT1\nT0\n;only a comment\nG10 L2 P1\n"),
            "echo:Unknown command: \"M6\"\nok\necho:T1 Invalid extruder\nok\nok\necho:Unknown command: \"\"\nok\n"
            "echo:Unknown command: \"G10 L2 P1\"\nok\n");
  // No program end: Marlin has no M2, and M30 deletes a card file in builds
  // with a card reader, off as shipped. The spindle runs on.
  rebuild(MarlinBuild::cnc());
  EXPECT_EQ(exchange("M3 S1000\nM2\nM30\n"),
            "ok\necho:Unknown command: \"M2\"\nok\necho:Unknown command: \"M30\"\nok\n");
  EXPECT_EQ(core.spindle_dir, 1);
  EXPECT_EQ(exchange("M92 X80 Y81\nM503\n"),
            "ok\necho:; Steps per unit:\necho:  M92 X80.00 Y81.00 Z" + fmt::format("{:.2f}", core.setting_value(102)) +
                "\n" + "echo:; Maximum feedrates (units/s):\n" +
                fmt::format("echo:  M203 X{:.2f} Y{:.2f} Z{:.2f}\n", core.setting_value(110) / 60,
                            core.setting_value(111) / 60, core.setting_value(112) / 60) +
                "echo:; Maximum Acceleration (units/s2):\n" +
                fmt::format("echo:  M201 X{:.2f} Y{:.2f} Z{:.2f}\n", core.setting_value(120), core.setting_value(121),
                            core.setting_value(122)) +
                "ok\n");
}

// M115 names the build's capabilities, the emergency parser among them.
TEST_F(MarlinSimTest, TellsItsCapabilities) {
  EXPECT_EQ(exchange("M115\n"),
            "FIRMWARE_NAME:Marlin 2.1.2.1 (Vemro, carte virtuelle) SOURCE_CODE_URL:github.com/MarlinFirmware/Marlin "
            "PROTOCOL_VERSION:1.0 MACHINE_TYPE:3D Printer EXTRUDER_COUNT:1\nCap:EEPROM:1\nCap:AUTOREPORT_POS:1\n"
            "Cap:Z_PROBE:0\nCap:EMERGENCY_PARSER:0\nCap:SDCARD:0\nCap:ARC_SUPPORT:1\nok\n");
  MarlinBuild build = MarlinBuild::cnc();
  build.emergency_parser = true;
  rebuild(build);
  const std::string answer = exchange("M115\n");
  EXPECT_NE(answer.find("MACHINE_TYPE:CNC "), std::string::npos) << answer;
  EXPECT_NE(answer.find("\nCap:Z_PROBE:1\nCap:EMERGENCY_PARSER:1\n"), std::string::npos) << answer;
}

// What a build lacks is an unknown command, and nothing of it runs; the
// same line runs in a build that has it. As shipped a board has none of
// these; a CNC user's build adds the spindle, coolant, planes and probe.
TEST_F(MarlinSimTest, RunsWhatItsBuildHasAndNothingElse) {
  struct Case {
    std::string_view line;
    bool MarlinBuild::*feature;
  };
  constexpr Case kCases[] = {
      {"M3 S1000", &MarlinBuild::cutter},      {"M4 S1000", &MarlinBuild::cutter},
      {"M5", &MarlinBuild::cutter},            {"M7", &MarlinBuild::coolant},
      {"M8", &MarlinBuild::coolant},           {"M9", &MarlinBuild::coolant},
      {"G18", &MarlinBuild::workspace_planes}, {"G38.2 Z-40 F500", &MarlinBuild::probe},
      {"G30", &MarlinBuild::probe},            {"G20", &MarlinBuild::inch_mode},
      {"G55", &MarlinBuild::cnc_coordinate_systems},
  };
  for (const auto& c : kCases) {
    for (const bool built : {false, true}) {
      MarlinBuild build;
      build.*c.feature = built;
      rebuild(build);
      const std::string answer = exchange(fmt::format("{}\n", c.line));
      EXPECT_EQ(answer.starts_with("echo:Unknown command"), !built) << c.line << (built ? " built" : "") << answer;
      const bool changed = core.spindle_dir != 0 || core.flood || core.mist || core.plane != gcode::Plane::XY ||
                           core.position != Vec3{} || !core.metric || core.wcs != 0;
      EXPECT_EQ(changed, built && !c.line.starts_with("M5") && !c.line.starts_with("M9")) << c.line;
    }
  }
  for (const std::string_view line : {"M0", "M1"}) {
    EXPECT_EQ(exchange(fmt::format("{}\n", line)), fmt::format("echo:Unknown command: \"{}\"\nok\n", line)) << line;
  }
  // G30 probes straight down and reports the contact in work coordinates.
  MarlinBuild probe;
  probe.probe = true;
  rebuild(probe);
  EXPECT_EQ(exchange("G92 Z10\nG30\n"),
            fmt::format("ok\nBed X: 0.00 Y: 0.00 Z: {:.2f}\nok\n", core.setup.stock_top - core.carriage_offset[2] + 10));
}

TEST_F(MarlinSimTest, SpeedOverrideBecomesRealTimeBytes) {
  struct Case {
    std::string_view line;
    std::uint32_t percent;
  };
  constexpr Case kCases[] = {{"M220 S150", 150}, {"M220 S37", 37}, {"M220 S250", 200}, {"M220", 100}};
  for (const auto& c : kCases) {
    EXPECT_EQ(exchange(std::string(c.line) + "\n"), "ok\n") << c.line;
    EXPECT_EQ(core.feed_override, c.percent) << c.line;
  }
}

TEST_F(MarlinSimTest, BusyWhileWaitingForTheMoves) {
  // 60 s of travel; the forwarded move itself never makes the board busy.
  EXPECT_EQ(exchange("G1 X100 F100\n", 100), "ok\n");
  EXPECT_EQ(exchange("M400\n", 4500), "echo:busy: processing\necho:busy: processing\n");
  EXPECT_EQ(exchange(""), "ok\n");
  EXPECT_EQ(exchange("M114\n").substr(0, 8), "X:100.00");
}

TEST_F(MarlinSimTest, KillStopsEverything) {
  for (const bool parser : {false, true}) {
    MarlinBuild build;
    build.emergency_parser = parser;
    rebuild(build);
    exchange("G1 X100 F100\n", 100);
    EXPECT_EQ(exchange("m112 ; x\nM114\n", 100), "Error:Printer halted. kill() called!\n");
    EXPECT_TRUE(board.halted());
    EXPECT_TRUE(core.planner.empty());
    EXPECT_EQ(exchange("M999\nM114\n"), "");
    // Numbered as well.
    rebuild(build);
    EXPECT_EQ(exchange(numbered(1, "M112") + "\n"), "Error:Printer halted. kill() called!\n");
  }
}

// Without the emergency parser M112 and M410 are read in turn: behind a
// move that waits for room in the planner they wait for a block to end,
// behind an M400 for every planned move; with it they act as they arrive.
// Where the machine stops tells which.
TEST_F(MarlinSimTest, WithoutTheEmergencyParserAStopWaitsItsTurn) {
  std::string moves;  // 16 moves of 5 mm at F300: the planner takes 15
  for (int i = 1; i <= 16; ++i) moves += fmt::format("G1 X{} F300\n", 5 * i);
  struct Case {
    std::string_view stop;
    bool parser;
    std::string_view before;  // after the moves
    double from_x, to_x;      // where X stops
  };
  constexpr Case kCases[] = {
      {"M112", true, "M400\n", 0, 1},    {"M410", true, "M400\n", 0, 1},
      {"M112", false, "", 5, 5.5},       {"M410", false, "", 5, 5.5},
      {"M112", false, "M400\n", 80, 80}, {"M410", false, "M400\n", 80, 80},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.stop, c.parser ? "with the parser" : "without", c.before));
    MarlinBuild build;
    build.emergency_parser = c.parser;
    rebuild(build);
    board.input(core, moves + std::string(c.before));
    board.run_for(core, 100);
    board.take_output(core);
    board.input(core, fmt::format("{}\n", c.stop));
    board.run_for(core, 30000);
    EXPECT_GE(core.position[0], c.from_x);
    EXPECT_LE(core.position[0], c.to_x);
    EXPECT_EQ(board.halted(), c.stop == "M112");
  }
}

// A move is answered once it is in the planner, which holds 15 of them (16
// blocks, one kept free); the next waits, and so does everything after it.
TEST_F(MarlinSimTest, AMoveIsAnsweredOnceItIsPlanned) {
  std::string moves;
  for (int i = 1; i <= 18; ++i) moves += fmt::format("G1 X{} F600\n", 10 * i);
  std::string answers = exchange(moves + "M114\n", 100);
  EXPECT_EQ(std::count(answers.begin(), answers.end(), '\n'), 15) << answers;
  answers = exchange("", 1000);
  EXPECT_EQ(answers, "ok\n");
}

// A board with a card reader runs a file of its card from its own menu:
// its lines go through the queue behind the host's, answered to nobody,
// and M27 tells whether a job runs. A build without a card reader knows no
// M27.
TEST_F(MarlinSimTest, RunsAJobOfItsOwnCardAndSaysSo) {
  const SdFile file{"job.nc", [] {
                      std::string text = "; a job of its own\nM3 S1000\n";
                      for (int i = 0; i < 20; ++i) text += i % 2 ? "G1 X10 F600\n" : "G1 X20 F600\n";
                      return text + "M5\n";
                    }()};
  core.setup.sd_files = {file};
  EXPECT_EQ(exchange("M27\n"), "echo:Unknown command: \"M27\"\nok\n");
  EXPECT_FALSE(board.start_card_job(core, "job.nc"));
  MarlinBuild build = MarlinBuild::cnc();
  build.sd_card = true;
  rebuild(build);
  core.setup.sd_files = {file};
  EXPECT_EQ(exchange("M27\n"), "Not SD printing\nok\n");
  EXPECT_FALSE(board.start_card_job(core, "other.nc"));
  ASSERT_TRUE(board.start_card_job(core, "job.nc"));
  EXPECT_FALSE(board.start_card_job(core, "job.nc"));  // one at a time
  EXPECT_EQ(exchange("", 100), "");
  EXPECT_EQ(core.spindle_dir, 1);
  // Behind the card's move that waits for room in the planner, until the
  // first (20 mm) ends: read so far, the comment, M3 and 16 moves.
  EXPECT_EQ(exchange("M27\n", 2100), fmt::format("echo:busy: processing\nSD printing byte {}/{}\nok\n", 19 + 9 + 16 * 12, file.content.size()));
  EXPECT_EQ(exchange("", std::numeric_limits<double>::infinity()), "Done printing file\n");
  EXPECT_EQ(core.spindle_dir, 0);
  EXPECT_NEAR(core.position[0], 10, 1e-9);
  EXPECT_EQ(exchange("M27\n"), "Not SD printing\nok\n");
  // A halt ends it.
  ASSERT_TRUE(board.start_card_job(core, "job.nc"));
  EXPECT_EQ(exchange("M112\n", 1100), "Error:Printer halted. kill() called!\n");
  EXPECT_FALSE(board.card_job_running());
}

// Homing an axis clears its G92 shift; the other axes keep theirs.
TEST_F(MarlinSimTest, HomingAnAxisClearsItsShift) {
  // Homed, Z stands at machine -1, pulled off its switch.
  EXPECT_EQ(exchange("G28\nG0 X-50 Y-50 Z-10\nG92 X0 Y0 Z0\nG28 Z\nM114\n"),
            "ok\nok\nok\nok\nX:0.00 Y:0.00 Z:-1.00 E:0.00 Count X:-40000 Y:-40000 Z:-800\nok\n");
  EXPECT_EQ(exchange("G0 Z-2\nM114\n"), "ok\nX:0.00 Y:0.00 Z:-2.00 E:0.00 Count X:-40000 Y:-40000 Z:-1600\nok\n");
}

// A limit switch halts the board for good, as M112 does; its reset button
// starts it again: the start lines, line numbers from 1, the core idle and
// no longer homed, and moves run again.
TEST_F(MarlinSimTest, ItsResetButtonStartsItAgainAfterAHalt) {
  EXPECT_EQ(exchange("G28\n" + numbered(1, "M110 N7") + "\n"), "ok\nok\n");
  EXPECT_EQ(exchange("G0 X-1000\n"), "ok\nError:Printer halted. kill() called!\n");
  ASSERT_TRUE(board.halted());
  board.restart(core);
  EXPECT_FALSE(board.halted());
  EXPECT_EQ(board.take_output(core), kStartLines);
  EXPECT_EQ(core.state_text(), "Idle");
  EXPECT_EQ(core.homed, (std::array<bool, 3>{}));
  EXPECT_EQ(exchange(numbered(1, "G0 X100") + "\n"), "ok\n");
  EXPECT_DOUBLE_EQ(core.position[0], 100);
}

// G28 right behind a move waits for it, as the board's homing does; the
// core would refuse a homing cycle while it moves.
TEST_F(MarlinSimTest, HomingWaitsForTheMovesBeforeIt) {
  EXPECT_EQ(exchange("G91 G0 X-5 Y-2\nG28\n", 20), "ok\n");
  EXPECT_EQ(exchange(""), "ok\n");
  EXPECT_EQ(core.homed, (std::array<bool, 3>{true, true, true}));
  EXPECT_EQ(core.state_text(), "Idle");
}

TEST_F(MarlinSimTest, HomesAndProbesThroughTheCore) {
  rebuild(MarlinBuild::cnc());
  EXPECT_EQ(exchange("G28 X0 Y0\nM114\n").substr(0, 3), "ok\n");
  EXPECT_TRUE(core.homed[0] && core.homed[1] && !core.homed[2]);
  // Probing into the air: the core's failure comes back as Marlin's.
  EXPECT_EQ(exchange("G38.2 Z-1 F100\n"), "Error:Failed to reach target\nok\n");
  EXPECT_EQ(exchange("M400\n"), "ok\n");
}

// Marlin takes the first G, M or T word of a line as its command and every
// later word as a parameter of it: a second command on the line never runs,
// and the first ignores the letters it does not read. Read in order.
TEST_F(MarlinSimTest, RunsOneCommandPerLine) {
  MarlinBuild build = MarlinBuild::cnc();
  build.inch_mode = true;
  rebuild(build);
  struct Case {
    std::string_view line;
    std::string_view answer;
    Vec3 position;  // machine
    bool absolute;  // G90
    bool metric;    // G21
    std::uint8_t spindle_dir;
  };
  constexpr Case kCases[] = {
      {"G91", "ok\n", {0, 0, 0}, false, true, 0},
      {"G20 G0 X1", "ok\n", {0, 0, 0}, false, false, 0},
      {"G21 G90 G0 X5", "ok\n", {0, 0, 0}, false, true, 0},
      {"G90 G0 X5 Y5", "ok\n", {0, 0, 0}, true, true, 0},
      // The move runs in the distance mode the board is in.
      {"G0 G91 X1 Y1", "ok\n", {1, 1, 0}, true, true, 0},
      {"G91", "ok\n", {1, 1, 0}, false, true, 0},
      {"G0 G90 X1 Y1", "ok\n", {2, 2, 0}, false, true, 0},
      {"G90", "ok\n", {2, 2, 0}, true, true, 0},
      {"G1 X3 F600 M3 S1000", "ok\n", {3, 2, 0}, true, true, 0},
      {"M3 S1000 G0 X9", "ok\n", {3, 2, 0}, true, true, 1},
      {"M5 G1 X9 F600", "ok\n", {3, 2, 0}, true, true, 0},
      // Bare axis words run only in builds with motion modes.
      {"X5 Y5", "echo:Unknown command: \"X5 Y5\"\nok\n", {3, 2, 0}, true, true, 0},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(exchange(fmt::format("{}\n", c.line)), c.answer) << c.line;
    EXPECT_EQ(core.position, c.position) << c.line;
    EXPECT_EQ(core.absolute, c.absolute) << c.line;
    EXPECT_EQ(core.metric, c.metric) << c.line;
    EXPECT_EQ(core.spindle_dir, c.spindle_dir) << c.line;
  }
  EXPECT_DOUBLE_EQ(core.spindle_rpm, 1000);
}

// G53 and G54-G59 exist only in builds with CNC coordinate systems, off as
// shipped; G10 in none.
TEST_F(MarlinSimTest, CoordinateSystemsOnlyInACncBuild) {
  for (const std::string_view line : {"G53 G0 Z-1", "G53", "G54", "G55", "G59", "G10 L2 P1 X5"}) {
    EXPECT_EQ(exchange(fmt::format("{}\n", line)), fmt::format("echo:Unknown command: \"{}\"\nok\n", line)) << line;
  }
  EXPECT_EQ(core.position, (Vec3{}));
  EXPECT_EQ(core.wcs, 0);

  rebuild({.cnc_coordinate_systems = true});
  // Work zero 10 mm above the carriage.
  EXPECT_EQ(exchange("G92 Z-10\n"), "ok\n");
  // G0 Z-1 in machine coordinates, the rest of the line a command of its own.
  EXPECT_EQ(exchange("G53 G0 Z-1\n"), "ok\n");
  EXPECT_EQ(core.position, (Vec3{0, 0, -1}));
  EXPECT_EQ(exchange("G55\nM114\n"), "ok\nX:0.00 Y:0.00 Z:-1.00 E:0.00 Count X:0 Y:0 Z:-800\nok\n");
  EXPECT_EQ(exchange("G54\nM114\n"), "ok\nX:0.00 Y:0.00 Z:-11.00 E:0.00 Count X:0 Y:0 Z:-800\nok\n");
  EXPECT_EQ(exchange("G53 X5\n"), "echo:Unknown command: \"X5\"\nok\n");
  EXPECT_EQ(exchange("G10 L2 P1 X5\n"), "echo:Unknown command: \"G10 L2 P1 X5\"\nok\n");
  EXPECT_EQ(core.position, (Vec3{0, 0, -1}));
}

// The part before "Count" is the work position; the counts are the motors'
// steps: on a CoreXY board motor A turns for X + Y and motor B for X - Y.
TEST_F(MarlinSimTest, ACoreXyBoardCountsItsMotorsSteps) {
  struct Case {
    MarlinBuild build;
    std::string_view counts;
  };
  // Machine X 10, Y 5, Z -2 at 80, 100 and 400 steps per mm.
  const Case kCases[] = {{{}, "Count X:800 Y:500 Z:-800"}, {{.core_xy = true}, "Count A:1300 B:300 Z:-800"}};
  for (const auto& c : kCases) {
    rebuild(c.build);
    EXPECT_EQ(exchange("M92 X80 Y100 Z400\nG92 X1 Y1 Z1\nG0 X11 Y6 Z-1\n"), "ok\nok\nok\n");
    EXPECT_EQ(exchange("M114\n"), fmt::format("X:11.00 Y:6.00 Z:-1.00 E:0.00 {}\nok\n", c.counts)) << c.counts;
  }
}

// "echo:busy: processing" every 2 s while the line in hand waits for
// something before the next can run, and never otherwise.
TEST_F(MarlinSimTest, BusyWhileALineWaitsAndOnlyThen) {
  std::string planner_full;
  for (int i = 1; i <= 16; ++i) planner_full += fmt::format("G1 X{} F60\n", 10 * i);
  struct Case {
    std::string_view what;
    std::string lines;
    bool busy;
  };
  // Each wait lasts longer than the 4.6 s watched.
  const Case kCases[] = {
      {"the moves' end", "G1 X100 F100\nM400\n", true},
      {"a dwell", "G4 S5\n", true},
      {"homing", "G28\n", true},
      {"a probe", "G38.2 Z-40 F10\n", true},
      {"room in the planner", planner_full, true},
      {"nothing", "", false},
      {"nothing: a move taken at once", "G1 X100 F100\n", false},
  };
  for (const auto& c : kCases) {
    rebuild(MarlinBuild::cnc());
    board.input(core, c.lines);
    board.run_for(core, 100);
    board.take_output(core);
    EXPECT_EQ(exchange("", 4500), c.busy ? "echo:busy: processing\necho:busy: processing\n" : "") << c.what;
  }
}

// A restart in the middle of a job (reset button, watchdog, power dip): the
// board greets again, drops what it had queued and has forgotten where it
// is. The carriage does not move: its position reads 0,0,0 there, not
// homed, every offset gone, and the stock is where it was.
TEST_F(MarlinSimTest, ARestartForgetsThePositionWhereTheCarriageStands) {
  rebuild(MarlinBuild::cnc());
  EXPECT_EQ(exchange("G28\nG0 X-200 Y-100 Z-5\nG92 X0 Y0 Z0\n"), "ok\nok\nok\n");
  board.input(core, "G1 X50 Y20 F600\nG1 X0 Y0\nM400\nG0 X30\n");
  board.run_for(core, 2000);
  EXPECT_EQ(board.take_output(core), "ok\nok\n");
  ASSERT_FALSE(core.planner.empty());
  const Vec3 carriage = core.position + core.carriage_offset;

  board.restart(core);
  EXPECT_EQ(board.take_output(core), kStartLines);
  EXPECT_EQ(core.position + core.carriage_offset, carriage);
  EXPECT_EQ(core.homed, (std::array<bool, 3>{}));
  EXPECT_EQ(exchange("M114\n"), "X:0.00 Y:0.00 Z:0.00 E:0.00 Count X:0 Y:0 Z:0\nok\n");
  EXPECT_EQ(exchange("G38.2 Z-40 F500\n"), "ok\n");
  EXPECT_NEAR(core.position[2] + core.carriage_offset[2], core.setup.stock_top, 1e-6);
}

}  // namespace
}  // namespace vemro::virt
