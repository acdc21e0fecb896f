#include "machine/commands_classify.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace vemro::driver::commands {
namespace {

TEST(ClassifyLine, SortsConsoleLinesForTheirChecks) {
  using K = ConsoleLineKind;
  struct Case {
    std::string_view line;
    ConsoleLineKind expected;
  };
  const Case cases[] = {
      {"$J=G91 X10 F500", {K::Jog, "G91X10F500", false}},
      {" $j = g91\u00a0x-2 f100 (left)", {K::Jog, "G91X-2F100", false}},
      {"$J=", {K::Jog, "", false}},
      {"$F=/job.nc", {K::BoardFile, "", false}},
      {"$sd/run=/job.nc", {K::BoardFile, "", false}},
      {"$N0=G20", {K::StartupLine, "", false}},
      {"$N", {K::Command, "", false}},
      {"$h", {K::Command, "", true}},
      {"$HZ", {K::Command, "", true}},
      {"$X", {K::Command, "", false}},
      {"$13=1", {K::Command, "", false, true}},
      {" $ 110 = 5000 ", {K::Command, "", false, true}},
      {"$=1", {K::Command, "", false, false}},
      {"$I=x", {K::Command, "", false, false}},
      {"$", {K::Command, "", false}},
      {" ? ", {K::Command, "", false}},
      {"!", {K::Command, "", false}},
      {"~", {K::Command, "", false}},
      {"X", {K::GCode, "", false}},
      {"", {K::GCode, "", false}},
      {"(only a comment)", {K::GCode, "", false}},
      {"G0 X10 ; $H", {K::GCode, "", false}},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_line(c.line), c.expected) << c.line;
}

// What a probing run under way refuses from the console: every line that
// may move the machine, and nothing else (a feed hold, a query, a mode).
TEST(ConsoleLineMoves, MotionAndNothingElse) {
  struct Case {
    std::string_view line;
    bool moves;
  };
  constexpr Case kCases[] = {
      {"$J=G91 X10 F500", true},
      {"$h", true},
      {"$HZ", true},
      {"$F=/job.nc", true},
      {"G0 X10", true},
      {"g1 y-2 f100", true},
      {"X5", true},  // in the modal motion
      {"G53 G0 Z-1", true},
      {"G21 G38.2 Z-10 F100", true},
      {"G28", true},
      {"G30 Z5", true},
      {"G2 X10 I5", true},
      {"G81 X0 Y0 Z-2 R1", true},
      {"A90", true},
      {"G0 X1-2", true},  // unreadable here, perhaps not to the controller
      {"!", false},
      {"?", false},
      {"~", false},
      {"$X", false},
      {"$#", false},
      {"$N0=G21", false},
      {"G10 L20 P1 X0 Y0", false},
      {"G92 X0", false},
      {"G43.1 Z2", false},
      {"G28.1", false},
      {"G21 G91", false},
      {"M3 S1000", false},
      {"G4 P1", false},
      {"(X10)", false},
      {"", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(console_line_moves(c.line), c.moves) << c.line;
}

// What a probing run under way lets through from the console: only the
// spindle and coolant off, the controller's queries and the stops. Every
// other line is refused, what it does aside: a move, a mode (the feed mode
// G93 first), a program stop, check mode, a tool change, a speed or a feed.
TEST(ConsoleLineAllowedWhileProbing, OnlyStopsQueriesAndTheSpindleAndCoolantOff) {
  struct Case {
    std::string_view line;
    bool allowed;
  };
  constexpr Case kCases[] = {
      {"M5", true},
      {"M9", true},
      {"m5", true},
      {"M05", true},
      {"M5 M9", true},
      {" M9 (coolant off) ", true},
      {"?", true},
      {"!", true},
      {"~", true},
      {"$G", true},
      {"$g", true},
      {"$#", true},
      {"$$", true},
      {"$I", true},
      {"G93", false},
      {"G94", false},
      {"G61", false},
      {"G64", false},
      {"M0", false},
      {"M1", false},
      {"$C", false},
      {"M6", false},
      {"T2 M6", false},
      {"S5000", false},
      {"F10", false},
      {"M5 S0", false},
      {"M5 F10", false},
      {"M-5", false},
      {"M3 S3000", false},
      {"M7", false},
      {"M8", false},
      {"G0 X10", false},
      {"$J=G91 X10 F500", false},
      {"$H", false},
      {"$X", false},
      {"$I=vemro", false},
      {"$110=500", false},
      {"$N0=G20", false},
      {"$", false},
      {"G90", false},
      {"G91", false},
      {"G20", false},
      {"G21", false},
      {"G54", false},
      {"G92 Z0", false},
      {"G10 L20 P1 Z0", false},
      {"G43.1 Z2", false},
      {"G4 P1", false},
      {"(M5)", false},
      {"", false},
      {"M5 X", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(console_line_allowed_while_probing(c.line), c.allowed) << c.line;
}

// A halted Smoothieware board's way out, as GRBL reads a line: its unlock
// or its M999, and nothing more on the line.
TEST(HaltReleaseLine, TheUnlockOrM999Alone) {
  struct Case {
    std::string_view line;
    std::optional<std::string> sent;
  };
  const Case cases[] = {
      {"$X", "$X"},      {"$x", "$X"},        {" M999 ", "M999"}, {"m 999 (way out)", "M999"},
      {"M999;", "M999"}, {"M9999", {}},       {"M999X1", {}},     {"M999 G0 X10", {}},
      {"$X G0 X10", {}}, {"G0 X10 M999", {}}, {"M0999", {}},      {"$H", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(halt_release_line(c.line), c.sent) << c.line;
}

}  // namespace
}  // namespace vemro::driver::commands
