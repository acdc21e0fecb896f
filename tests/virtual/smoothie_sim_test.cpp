#include "virtual/smoothie_sim.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "profiles/device_profile.hpp"
#include "virtual/sd_card.hpp"
#include "virtual/setup_from_profile.hpp"

namespace vemro::virt {
namespace {

constexpr double kForever = std::numeric_limits<double>::infinity();

SimSetup smoothie_setup() {
  return setup_from_profile(profiles::DeviceProfile::for_firmware(profiles::Firmware::smoothieware));
}

class SmoothieSimTest : public ::testing::Test {
 protected:
  explicit SmoothieSimTest(SimSetup setup = smoothie_setup()) : core(std::move(setup)) {
    EXPECT_EQ(board.take_output(core), "Smoothie\r\nok\r\n");
  }

  // Sends the bytes and lets `ms` pass (to rest when infinite).
  std::string exchange(std::string_view bytes, double ms = kForever) {
    board.input(core, bytes);
    board.run_for(core, ms);
    return board.take_output(core);
  }

  CncSim core;
  SmoothieSim board;
};

class SmoothieSimCardTest : public SmoothieSimTest {
 protected:
  SmoothieSimCardTest() : SmoothieSimTest(with_card()) {}
  static SimSetup with_card() {
    SimSetup setup = smoothie_setup();
    setup.sd_files = demo_sd_files();
    // 100 s of motion.
    setup.sd_files.push_back({"/lent.nc", "G21 G90\nG1 X100 F60\n"});
    return setup;
  }
};

// The console's words are answered with their text alone: an "ok" would be
// taken for the answer to the G-code line behind.
TEST_F(SmoothieSimTest, AnswersItsConsoleWordsWithoutOk) {
  struct Case {
    std::string_view line;
    std::string_view answer;
  };
  constexpr Case kCases[] = {
      {"version",
       "Build version: edge-vemro0, Build date: Oct 29 2026 10:00:00, MCU: LPC1769, System Clock: 120MHz\r\n"
       "  CNC Build 3 axis\r\n"},
      // No card files in this set-up.
      {"ls -s /sd", ""},
      {"play /sd/essai-carte-sd.nc", "file not found: /sd/essai-carte-sd.nc\r\n"},
      {"progress", "Not currently playing\r\n"},
      {"abort", "Aborted playing file\r\n"},
      // Words whose text this board does not have: no "ok" either.
      {"mem", ""},
      {"config-get sd alpha_steps_per_mm", ""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(exchange(fmt::format("{}\nG4 P0\n", c.line)), fmt::format("{}ok\r\n", c.answer)) << c.line;
  }
}

TEST_F(SmoothieSimTest, AnswersItsMCodesAndTheCoresErrors) {
  EXPECT_EQ(exchange("M92 X80 x81 Q3 Yz\nM203 Z10\nM500\nm503\n"),
            "ok\r\nok\r\nok\r\n; config override present: /sd/config-override\r\n" +
                fmt::format("M92 X81.00000 Y{:.5f} Z{:.5f}\r\n", core.setting_value(101), core.setting_value(102)) +
                "M203 X16.66667 Y16.66667 Z10.00000\r\nM201 X50.00000 Y50.00000 Z50.00000\r\nok\r\n");
  EXPECT_EQ(exchange("$J=G91 X1 F100\n"), "error:Unsupported command\r\nok\r\n");
  // A move with no F word goes at the board's default feed.
  EXPECT_EQ(exchange("G1 X1\n"), "ok\r\n");
  EXPECT_DOUBLE_EQ(core.position[0], 1);
  // $$ lines dropped; $G without "GC:".
  EXPECT_EQ(exchange("$$\n"), "ok\r\n");
  EXPECT_EQ(exchange("$G\n").substr(0, 8), "[G1 G54 ");
  // M114 gives the end of the planned moves in work coordinates, in the
  // unit of the lines.
  EXPECT_EQ(exchange("G92 X0\nG91 G0 X2 Z-3\nG20\nM114\nG21 G90\n"),
            "ok\r\nok\r\nok\r\nok C: X:0.0787 Y:0.0000 Z:-0.1181\r\nok\r\n");
  // The shell tells the offsets while the machine moves, and halts nothing.
  board.input(core, "G1 X30 F600\n$#\n");
  board.run_for(core, 100);
  const std::string offsets = board.take_output(core);
  EXPECT_TRUE(offsets.starts_with("ok\r\n[G54:")) << offsets;
  EXPECT_TRUE(offsets.ends_with("]\r\nok\r\n")) << offsets;
  EXPECT_FALSE(board.alarm());
  EXPECT_EQ(exchange("$J=G91 X1 F100\n"), "error:Unsupported command\r\nok\r\n");
  // M400 waits for the moves before it.
  board.input(core, "G1 X20 F600\nM400\n");
  board.run_for(core, 1000);
  EXPECT_EQ(board.take_output(core), "ok\r\n");
  EXPECT_EQ(exchange(""), "ok\r\n");
}

// A G-code error prints its "error:" and halts the board: no "ok" for it,
// and every G-code line after it answered "error:Alarm lock", with no "ok"
// either, until M999 or $X. The console and "?" still answer.
TEST_F(SmoothieSimTest, AGcodeErrorHaltsTheBoard) {
  EXPECT_EQ(exchange("G1 X1 Y2 F100 X2\nG0 X5\nM3 S1000\nversion\n"),
            std::string("error:Unknown error\r\nerror:Alarm lock\r\nerror:Alarm lock\r\n") +
                std::string(SmoothieSim::kVersionLine) + "\r\n" + std::string(SmoothieSim::kBuildLine) + "\r\n");
  EXPECT_TRUE(board.alarm());
  EXPECT_EQ(exchange("?", 0), "<Alarm,MPos:0.0000,0.0000,0.0000,WPos:0.0000,0.0000,0.0000>\r\n");
  EXPECT_EQ(exchange("M999\nG0 X5\n"), "ok\r\nok\r\n");
  EXPECT_DOUBLE_EQ(core.position[0], 5);
}

// A move is answered when it is read, before it is planned: an error of the
// move (here its soft endstop) comes after its "ok", and halts the board.
// While the planner is full, the board reads no more lines: it answers the
// one it is planning, and that is all.
TEST_F(SmoothieSimTest, AMoveIsAnsweredBeforeItIsPlanned) {
  core.set_setting_number(20, 1);
  EXPECT_EQ(exchange("G0 X10\n"), "ok\r\nerror:Soft Endstop X was exceeded - reset or M999 required\r\n");
  EXPECT_TRUE(board.alarm());
  EXPECT_EQ(exchange("G0 X-1\n"), "error:Alarm lock\r\n");
  EXPECT_EQ(exchange("M999\n"), "ok\r\n");
  core.set_setting_number(20, 0);

  std::string moves;
  for (int i = 0; i < 40; ++i) moves += i % 2 ? "G1 X0 F60\n" : "G1 X1 F60\n";
  board.input(core, moves);
  board.run_for(core, 10);
  const std::string answered = board.take_output(core);
  EXPECT_EQ(core.setup.planner_size, 32u);
  EXPECT_EQ(core.planner.size(), core.setup.planner_size);
  // Every block planned, and the line waiting for room.
  std::string expected;
  for (std::size_t i = 0; i <= core.setup.planner_size; ++i) expected += "ok\r\n";
  EXPECT_EQ(answered, expected);
}

// A feed override counts for the moves planned after it: those already in
// the planner keep their speed.
TEST_F(SmoothieSimTest, AFeedOverrideCountsForTheMovesPlannedAfterIt) {
  struct Case {
    std::string_view line;
    double percent;
  };
  constexpr Case kCases[] = {{"M220 S150", 150},  {"M220 Snan", 150}, {"M220 S5", 10},
                             {"m220 s2500", 1000}, {"M220", 1000},     {"M220 S100", 100}};
  for (const auto& c : kCases) {
    EXPECT_EQ(exchange(std::string(c.line) + "\n"), "ok\r\n") << c.line;
    EXPECT_DOUBLE_EQ(board.speed_percent(), c.percent) << c.line;
  }
  board.input(core, "G1 X10 F600\nG1 X20\nM220 S200\nG1 X30\n");
  board.run_for(core, 10);
  EXPECT_EQ(board.take_output(core), "ok\r\nok\r\nok\r\nok\r\n");
  ASSERT_EQ(core.planner.size(), 3u);
  EXPECT_DOUBLE_EQ(core.planner[0].speed_factor, 1);
  EXPECT_DOUBLE_EQ(core.planner[1].speed_factor, 1);
  EXPECT_DOUBLE_EQ(core.planner[2].speed_factor, 2);
  EXPECT_EQ(core.feed_override, 100u);
}

TEST_F(SmoothieSimTest, DwellsAndHomesThroughTheCore) {
  EXPECT_EQ(exchange("g4 s1 p2\n", 2900), "");
  EXPECT_EQ(exchange("", 200), "ok\r\n");
  EXPECT_EQ(exchange("g28.2 x0\n"), "ok\r\n");
  EXPECT_EQ(core.homed, (std::array<bool, 3>{true, false, false}));
  EXPECT_EQ(exchange("g28.2 x0 y0\n"), "ok\r\n");
  EXPECT_EQ(core.homed, (std::array<bool, 3>{true, true, true}));
}

// Homing right behind a move waits for it; the core would refuse a homing
// cycle while it moves.
TEST_F(SmoothieSimTest, HomingWaitsForTheMovesBeforeIt) {
  // The second move starts where the first homing ended, at the far end.
  constexpr std::pair<std::string_view, std::string_view> kCases[] = {{"g91 g0 x-5 y-2", "g28.2"},
                                                                      {"g91 g0 x5 y2", "$H"}};
  for (const auto& [move, homing] : kCases) {
    core.homed = {};
    EXPECT_EQ(exchange(fmt::format("{}\n{}\n", move, homing), 20), "ok\r\n") << homing;
    EXPECT_EQ(exchange(""), "ok\r\n") << homing;
    EXPECT_EQ(core.homed, (std::array<bool, 3>{true, true, true})) << homing;
    EXPECT_EQ(core.state_text(), "Idle") << homing;
  }
}

TEST_F(SmoothieSimTest, KillHaltsUntilUnlocked) {
  EXPECT_EQ(exchange("\x18"), std::string(SmoothieSim::kKillLine) + "\r\n");
  EXPECT_EQ(exchange("G0 X10\n"), "error:Alarm lock\r\n");
  EXPECT_EQ(exchange("?", 0), "<Alarm,MPos:0.0000,0.0000,0.0000,WPos:0.0000,0.0000,0.0000>\r\n");
  EXPECT_EQ(exchange("M999\n"), "ok\r\n");
  EXPECT_FALSE(board.alarm());
  exchange("\x18");
  EXPECT_EQ(exchange("$x\n"), "[Caution: Unlocked]\r\nok\r\n");
  EXPECT_EQ(exchange("G0 X10\n"), "ok\r\n");
  EXPECT_EQ(exchange("?", 0), "<Idle,MPos:10.0000,0.0000,0.0000,WPos:10.0000,0.0000,0.0000>\r\n");

  // Halted mid-move, the board drops its planned moves and takes its
  // position from where the motors stopped: it gives where the carriage
  // stands, not the end of the move, halted and once unlocked.
  EXPECT_EQ(exchange("G1 X30 F600\n", 1000), "ok\r\n");
  exchange("\x18", 0);
  ASSERT_LT(core.position[0], 25);
  EXPECT_EQ(exchange("?", 0),
            fmt::format("<Alarm,MPos:{0:.4f},0.0000,0.0000,WPos:{0:.4f},0.0000,0.0000>\r\n", core.position[0]));
  EXPECT_EQ(exchange("M999\n"), "ok\r\n");
  EXPECT_EQ(exchange("?", 0),
            fmt::format("<Idle,MPos:{0:.4f},0.0000,0.0000,WPos:{0:.4f},0.0000,0.0000>\r\n", core.position[0]));

  // So too in a feed hold, whose planned moves still ran.
  const double from = core.position[0];
  EXPECT_EQ(exchange("G1 X60 F600\n", 1000), "ok\r\n");
  exchange("!", 500);
  exchange("\x18", 0);
  ASSERT_GT(core.position[0], from + 5);
  ASSERT_LT(core.position[0], 50);
  EXPECT_EQ(exchange("?", 0),
            fmt::format("<Alarm,MPos:{0:.4f},0.0000,0.0000,WPos:{0:.4f},0.0000,0.0000>\r\n", core.position[0]));
}

// $H on a halted board ends the halt and homes, as the shell's $H does; the
// G-code homing is a G-code line there, refused.
TEST_F(SmoothieSimTest, HomingOnAHaltedBoardEndsTheHalt) {
  exchange("\x18");
  EXPECT_EQ(exchange("G28.2 X0\n"), "error:Alarm lock\r\n");
  EXPECT_EQ(core.homed, (std::array<bool, 3>{}));
  EXPECT_EQ(exchange("$H\n"), "ok\r\n");
  EXPECT_FALSE(board.alarm());
  EXPECT_EQ(core.homed, (std::array<bool, 3>{true, true, true}));
  EXPECT_EQ(exchange("G91 G0 X-1\n"), "ok\r\n");
}

// A feed hold stops the planning of new moves, not the motion: the blocks
// planned (32 at most) run to their end, and the lines after them wait for
// the resume. Held, the status gives the end of the planned moves, not where
// the tool is; running, where the tool is.
TEST_F(SmoothieSimTest, AFeedHoldLetsThePlannedMovesRun) {
  std::string job = "G21 G91\n";
  for (int i = 0; i < 60; ++i) job += "G1 X2 F600\n";
  board.input(core, job);
  board.run_for(core, 500);
  board.take_output(core);
  const Vec3 running_at = core.position;
  EXPECT_EQ(exchange("?", 0),
            fmt::format("<Run,MPos:{0:.4f},0.0000,0.0000,WPos:{0:.4f},0.0000,0.0000>\r\n", running_at[0]));
  board.input(core, "!");
  const Vec3 planned_end = core.planned_end;
  const std::uint64_t lines = core.lines_executed;
  ASSERT_GT(planned_end[0], running_at[0] + 50);
  EXPECT_EQ(exchange("?", 1000),
            fmt::format("<Hold,MPos:{0:.4f},0.0000,0.0000,WPos:{0:.4f},0.0000,0.0000>\r\n", planned_end[0]));
  // Still cutting, a second later, and nothing more planned.
  EXPECT_GT(core.position[0], running_at[0] + 5);
  EXPECT_FALSE(core.planner.empty());
  board.run_for(core, kForever);
  EXPECT_EQ(core.position, planned_end);
  EXPECT_EQ(core.lines_executed, lines);
  EXPECT_EQ(exchange("?", 0),
            fmt::format("<Hold,MPos:{0:.4f},0.0000,0.0000,WPos:{0:.4f},0.0000,0.0000>\r\n", planned_end[0]));
  board.input(core, "~");
  board.run_for(core, kForever);
  board.take_output(core);
  EXPECT_DOUBLE_EQ(core.position[0], 120);
  EXPECT_EQ(exchange("?", 0), "<Idle,MPos:120.0000,0.0000,0.0000,WPos:120.0000,0.0000,0.0000>\r\n");
}

// G38.2 and G38.3 read X, Y and Z as a distance from where the tool stands,
// whatever the distance mode, which the line still sets for the lines after
// it; a contact is reported in machine coordinates, a miss of G38.2 halts.
TEST(SmoothieSimProbe, ProbesByDistanceFromWhereTheToolStands) {
  struct Case {
    const char* name;
    double plate;
    std::string_view line;
    double end;               // machine Z where the probe stops
    std::string_view answer;  // after the move to Z -5
    bool absolute_after;
  };
  const Case cases[] = {
      {"a contact", -12, "G21 G90 G94 G38.2 Z-10 F100", -12, "[PRB:0.000,0.000,-12.000:1]\r\nok\r\n", true},
      {"relative, a contact", -12, "G91 G38.2 Z-10 F100", -12, "[PRB:0.000,0.000,-12.000:1]\r\nok\r\n", false},
      {"a miss of G38.3", -20, "G90 G38.3 Z-10 F100", -15, "[PRB:0.000,0.000,-15.000:0]\r\nok\r\n", true},
      {"a miss of G38.2", -20, "G38.2 Z-10 F100", -15, "[PRB:0.000,0.000,-15.000:0]\r\nALARM: Probe fail\r\nok\r\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimSetup setup = smoothie_setup();
    setup.initial_carriage_offset = {};
    setup.stock_top = c.plate;
    CncSim core(std::move(setup));
    SmoothieSim board;
    board.take_output(core);
    board.input(core, "G0 Z-5\n");
    board.run_for(core, kForever);
    EXPECT_EQ(board.take_output(core), "ok\r\n");
    board.input(core, std::string(c.line) + "\n");
    double lowest = core.position[2];
    double highest = core.position[2];
    for (int i = 0; i < 2000 && (i == 0 || !core_at_rest(core)); ++i) {
      board.run_for(core, 10);
      lowest = std::min(lowest, core.position[2]);
      highest = std::max(highest, core.position[2]);
    }
    board.run_for(core, kForever);
    EXPECT_EQ(board.take_output(core), c.answer);
    EXPECT_NEAR(lowest, c.end, 1e-6);
    EXPECT_DOUBLE_EQ(highest, -5);
    EXPECT_EQ(core.absolute, c.absolute_after);
  }
}

// A limit switch asks the core for a reset before its unlock, which the
// board gives it: the core had waited for a reset that never came, and
// the board answered nothing more, its "$X" included.
TEST_F(SmoothieSimTest, CoreAlarmsAreNamedFailTheWaitingLineAndEndWithAnUnlock) {
  // Far past the soft limits with hard limits on: the carriage trips a switch.
  // The move is answered as it is read; the dwell behind it waits for it, and
  // the alarm ends it with its "ok".
  EXPECT_EQ(exchange("G53 G0 X-1000\nG4 P1\n", 0), "ok\r\n");
  EXPECT_EQ(exchange("", 60'000), "ALARM: Hard limit -X\r\nok\r\n");
  EXPECT_TRUE(board.alarm());
  EXPECT_EQ(exchange("G0 X1\n"), "error:Alarm lock\r\n");
  EXPECT_EQ(exchange("$X\n"), "[Caution: Unlocked]\r\nok\r\n");
  EXPECT_EQ(exchange("G53 G0 X-100\n"), "ok\r\n");
  EXPECT_DOUBLE_EQ(core.position[0], -100);
}

TEST_F(SmoothieSimTest, DropsBytesFrom0x80Up) {
  EXPECT_EQ(exchange("G0\x91 X\x85"
                     "5\n"),
            "ok\r\n");
  EXPECT_EQ(core.feed_override, 100u);
  EXPECT_DOUBLE_EQ(core.position[0], 5);
}

TEST_F(SmoothieSimTest, StatusIsAnsweredAheadOfAWaitingLine) {
  EXPECT_EQ(exchange("G4 P1\n?", 0), "<Idle,MPos:0.0000,0.0000,0.0000,WPos:0.0000,0.0000,0.0000>\r\n");
  EXPECT_EQ(exchange(""), "ok\r\n");
}

TEST_F(SmoothieSimTest, GreetsAgainOnAFurtherConnection) {
  exchange("version\n", 0);
  board.on_connect(core);
  EXPECT_EQ(board.take_output(core), "Smoothie\r\nok\r\n");
}

TEST_F(SmoothieSimCardTest, PlaysCardFilesAndReportsProgress) {
  EXPECT_EQ(exchange("ls\n"),
            fmt::format("essai-carte-sd.nc {}\r\ngrand-carre.nc {}\r\nlent.nc 20\r\n",
                        core.setup.sd_files[0].content.size(), core.setup.sd_files[1].content.size()));
  EXPECT_EQ(exchange("play essai-carte-sd.nc\n", 0), "Playing essai-carte-sd.nc\r\n");
  EXPECT_EQ(core.sd_job->name, "/essai-carte-sd.nc");
  EXPECT_EQ(exchange("abort\n"), "Aborted playing file\r\n");
  EXPECT_FALSE(core.sd_job);

  EXPECT_EQ(exchange("play /sd/lent.nc\n", 0), "Playing /sd/lent.nc\r\n");
  EXPECT_EQ(core.sd_job->name, "/lent.nc");
  exchange("", 90'000);
  // All three lines read (the last is empty), the move still planned.
  EXPECT_EQ(exchange("progress\n", 0), "file: /sd/lent.nc, 67 % complete, elapsed time: 00:01:30\r\n");
  // The kill ends the program.
  exchange("\x18");
  EXPECT_EQ(exchange("M999\nprogress\n"), "ok\r\nNot currently playing\r\n");
}

// "$X" unlocks a halted board; one that is not halted answers it nothing at
// all, neither a line nor an "ok".
TEST_F(SmoothieSimTest, AnUnlockIsAnsweredOnlyWhenHalted) {
  EXPECT_EQ(exchange("$X\n$x\nG4 P0\n"), "ok\r\n");
  exchange("\x18");
  EXPECT_EQ(exchange("$X\n"), "[Caution: Unlocked]\r\nok\r\n");
  EXPECT_EQ(exchange("$X\n"), "");
}

// A restart (reset button, power dip) is the board's USB device leaving:
// the connection ends with what the board was about to write, the port is
// back 2 s later, and the board greets once the host opens it again. Its
// position reads 0,0,0 where the carriage stands, not homed, every offset
// gone, whatever it was doing, a move or a halt.
TEST_F(SmoothieSimTest, ARestartTakesThePortAwayAndForgetsThePositionWhereTheCarriageStands) {
  EXPECT_EQ(exchange("g28.2\nG0 X-200 Y-100 Z-5\nG10 L20 P1 X0 Y0 Z0\nG92 X1\n"), "ok\r\nok\r\nok\r\nok\r\n");
  board.input(core, "G1 X50 Y20 F600\nG4 P0\nG0 X30\n");
  board.run_for(core, 2000);
  EXPECT_EQ(board.take_output(core), "ok\r\n");
  ASSERT_FALSE(core.planner.empty());
  const Vec3 carriage = core.position + core.carriage_offset;

  board.restart(core);
  EXPECT_TRUE(board.detached());
  EXPECT_FALSE(board.port_present());
  EXPECT_EQ(exchange("?G0 X5\n", 1999), "");
  EXPECT_FALSE(board.port_present());
  board.run_for(core, 1);
  EXPECT_TRUE(board.port_present());
  EXPECT_EQ(board.take_output(core), "");
  board.on_connect(core);
  EXPECT_FALSE(board.detached());
  EXPECT_EQ(board.take_output(core), "Smoothie\r\nok\r\n");
  EXPECT_EQ(core.position + core.carriage_offset, carriage);
  EXPECT_EQ(core.homed, (std::array<bool, 3>{}));
  EXPECT_EQ(exchange("?", 0), "<Idle,MPos:0.0000,0.0000,0.0000,WPos:0.0000,0.0000,0.0000>\r\n");

  exchange("\x18");
  board.restart(core);
  EXPECT_FALSE(board.alarm());
  board.run_for(core, SmoothieSim::kReenumerationMs);
  board.on_connect(core);
  EXPECT_EQ(board.take_output(core), "Smoothie\r\nok\r\n");
  EXPECT_EQ(exchange("G0 X1\n"), "ok\r\n");
  EXPECT_EQ(core.position, (Vec3{1, 0, 0}));
}

}  // namespace
}  // namespace vemro::virt
