#include "virtual/smoothie_sim.hpp"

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
  // The core's own error numbers come back as Smoothieware's names.
  EXPECT_EQ(exchange("G1 X1\n"), "error:Undefined feed rate\r\nok\r\n");
  EXPECT_EQ(exchange("G1 X1 Y2 F100 X2\n"), "error:Unknown error\r\nok\r\n");
  // $$ lines dropped; $G without "GC:".
  EXPECT_EQ(exchange("$$\n"), "ok\r\n");
  EXPECT_EQ(exchange("$G\n").substr(0, 8), "[G0 G54 ");
}

TEST_F(SmoothieSimTest, SpeedOverrideGoesInTenPercentSteps) {
  struct Case {
    std::string_view line;
    std::uint32_t feed_override;
  };
  constexpr Case kCases[] = {{"M220 S150", 150}, {"M220 Snan", 100}, {"M220 S37", 40},
                             {"M220 S105", 100}, {"m220 s500", 200}, {"M220", 100}};
  for (const auto& c : kCases) {
    EXPECT_EQ(exchange(std::string(c.line) + "\n"), "ok\r\n") << c.line;
    EXPECT_EQ(core.feed_override, c.feed_override) << c.line;
  }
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
  EXPECT_EQ(exchange("G0 X10\n"), "!!\r\n");
  EXPECT_EQ(exchange("?", 0), "<Alarm,MPos:0.0000,0.0000,0.0000,WPos:0.0000,0.0000,0.0000>\r\n");
  EXPECT_EQ(exchange("M999\n"), "ok\r\n");
  EXPECT_FALSE(board.alarm());
  exchange("\x18");
  EXPECT_EQ(exchange("$x\n"), "[Caution: Unlocked]\r\nok\r\n");
  EXPECT_EQ(exchange("G0 X10\n"), "ok\r\n");
  EXPECT_EQ(exchange("?", 0), "<Idle,MPos:10.0000,0.0000,0.0000,WPos:10.0000,0.0000,0.0000>\r\n");
}

// A limit switch asks the core for a reset before its unlock, which the
// board gives it: the core had waited for a reset that never came, and
// the board answered nothing more, its "$X" included.
TEST_F(SmoothieSimTest, CoreAlarmsAreNamedFailTheWaitingLineAndEndWithAnUnlock) {
  // Far past the soft limits with hard limits on: the carriage trips a switch.
  // The move is answered once planned; the dwell behind it waits for it.
  EXPECT_EQ(exchange("G53 G0 X-1000\nG4 P1\n", 0), "ok\r\n");
  EXPECT_EQ(exchange("", 60'000), "ALARM: Hard limit -X\r\n!!\r\n");
  EXPECT_TRUE(board.alarm());
  EXPECT_EQ(exchange("G0 X1\n"), "!!\r\n");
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

// A restart (reset button, power dip) greets again, whatever the board was
// doing, a move or a halt: its position reads 0,0,0 where the carriage
// stands, not homed, every offset gone.
TEST_F(SmoothieSimTest, ARestartGreetsAndForgetsThePositionWhereTheCarriageStands) {
  EXPECT_EQ(exchange("g28.2\nG0 X-200 Y-100 Z-5\nG10 L20 P1 X0 Y0 Z0\nG92 X1\n"), "ok\r\nok\r\nok\r\nok\r\n");
  board.input(core, "G1 X50 Y20 F600\nG4 P0\nG0 X30\n");
  board.run_for(core, 2000);
  EXPECT_EQ(board.take_output(core), "ok\r\n");
  ASSERT_FALSE(core.planner.empty());
  const Vec3 carriage = core.position + core.carriage_offset;

  board.restart(core);
  EXPECT_EQ(board.take_output(core), "Smoothie\r\nok\r\n");
  EXPECT_EQ(core.position + core.carriage_offset, carriage);
  EXPECT_EQ(core.homed, (std::array<bool, 3>{}));
  EXPECT_EQ(exchange("?", 0), "<Idle,MPos:0.0000,0.0000,0.0000,WPos:0.0000,0.0000,0.0000>\r\n");

  exchange("\x18");
  board.restart(core);
  EXPECT_FALSE(board.alarm());
  EXPECT_EQ(board.take_output(core), "Smoothie\r\nok\r\n");
  EXPECT_EQ(exchange("G0 X1\n"), "ok\r\n");
  EXPECT_EQ(core.position, (Vec3{1, 0, 0}));
}

}  // namespace
}  // namespace vemro::virt
