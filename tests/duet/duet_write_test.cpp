#include <gtest/gtest.h>

#include "bridge_fixture.hpp"
#include "net/percent_coding.hpp"
#include "support/language_scope.hpp"

namespace vemro::duet {
namespace {

using testing::BridgeHarness;

class DuetWriteTest : public ::testing::Test {
 protected:
  DuetWriteTest() {
    h.greet();
    h.output();
  }
  // The code of the next "rr_gcode" request, decoded.
  std::string next_code(std::string_view prefix = "/rr_gcode") {
    const DuetRequest r = h.next(prefix);
    return net::http::percent_decode_keep_plus(r.path.substr(r.path.find('=') + 1));
  }
  vemro::testing::LanguageScope english{"en"};
  BridgeHarness h;
};

TEST_F(DuetWriteTest, LinesBecomeBoardCommands) {
  struct Case {
    std::string_view line;
    std::string_view sent;
  };
  const Case cases[] = {
      {"g28", "g28"},
      {"$hx", "G28 X"},
      {"$H", "G28"},
      {"G4 P0", "M400"},
      {"G4 P1.5", "G4 P1.5"},
      {"G0 X1 ; fast", "G0 X1"},
      {"(comment only)", "(comment only)"},
      {"G38.2 Z-10 F100", "G38.2 Z-10 F100"},
      {"$J=G91 X10 F500", "M120\nG21\nG91\nG1 X10 F500\nG21\nM121"},
      {"$J=G53 X10 F500", "M120\nG21\nG53 G1 X10 F500\nG21\nM121"},
  };
  for (const Case& c : cases) {
    BridgeHarness fresh;
    fresh.greet();
    fresh.bridge.write(std::string(c.line) + "\n", fresh.now);
    const DuetRequest r = fresh.next("/rr_gcode");
    EXPECT_EQ(net::http::percent_decode_keep_plus(r.path.substr(r.path.find('=') + 1)), c.sent) << c.line;
  }
}

TEST_F(DuetWriteTest, LocalAnswersAndRefusals) {
  h.bridge.write("G43.1 Z5\nG49\n$N0=G21\n$10=1\n$J=G91 X10\n$$\n$X\n", h.now);
  EXPECT_EQ(h.output(),
            "error:the Duet board has no dynamic tool length offset (G43.1)\r\nok\r\n"
            "error:the Duet board does not know the command $N0=G21 (settings: config.g on the board)\r\n"
            "error:the Duet board does not know the command $10=1 (settings: config.g on the board)\r\n"
            "error:unreadable jog command: $J=G91 X10\r\nok\r\nok\r\n");
  h.bridge.write("$#\n$G\n$I\n", h.now);
  EXPECT_EQ(h.output(),
            "[G54:0,0,0]\r\n[G55:5,0,0]\r\n[G56:0,0,0]\r\n[G57:0,0,0]\r\n[G58:0,0,0]\r\n[G59:0,0,0]\r\n"
            "[G92:0,0,0]\r\n[TLO:0]\r\nok\r\n[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]\r\nok\r\n"
            "[VER:RepRapFirmware 3.5.1:]\r\nok\r\n");
  // M292 goes at once and is answered before the commands still queued.
  h.bridge.write("G0 X1\nM292 P0 S1\n", h.now);
  EXPECT_EQ(h.output(), "ok\r\n");
  EXPECT_EQ(next_code("/rr_gcode?gcode=M292"), "M292 P0 S1");
}

TEST_F(DuetWriteTest, RealTimeBytes) {
  h.bridge.write("\x91\x91\x91\x91\x91", h.now);
  for (int percent = 110; percent <= 150; percent += 10) {
    EXPECT_EQ(next_code(), "M220 S" + std::to_string(percent));
  }
  h.bridge.write("\x90\x92\x92\x92\x92\x92\x92\x92\x92\x92\x94", h.now);
  EXPECT_EQ(h.bridge.feed_override(), 10u);
  while (h.has("/rr_gcode?gcode=M220")) h.next("/rr_gcode?gcode=M220");

  h.bridge.write("\x97\x97", h.now);
  EXPECT_EQ(h.output(),
            "[MSG:the Duet board only overrides the feed rate (M220): rapid and spindle overrides have no effect]\r\n");

  h.bridge.write("!~", h.now);  // idle, no file: nothing
  EXPECT_FALSE(h.has("/rr_gcode"));

  h.bridge.write("M7\n", h.now);
  h.run_command();
  EXPECT_EQ(h.output(), "ok\r\n");
  h.bridge.write("\xA0", h.now);
  const DuetRequest toggle = h.next("/rr_gcode");
  EXPECT_EQ(toggle.path, "/rr_gcode?gcode=M9%0AM8%0AM7");
  h.answer(toggle, 200, "{}");
  h.advance(200);
  h.answer(h.next("/rr_reply"), 200, "");
  EXPECT_EQ(h.output(), "");  // a real-time byte gets no "ok"
}

// What a reset (0x18) does, by what the board was doing.
TEST_F(DuetWriteTest, ResetDecisions) {
  // Idle, nothing running, nothing sent since the last state answer.
  h.bridge.write("\x18", h.now);
  EXPECT_EQ(h.output(), "Grbl 1.1 [RepRapFirmware 3.5.1 (Duet)]\r\n");
  EXPECT_FALSE(h.has("/rr_gcode"));

  // Idle by the last answer, but a move went out after it: may be moving.
  h.bridge.write("G0 X10\n", h.now);
  h.run_command();
  h.output();
  h.bridge.write("\x18", h.now);
  // M112 alone, and the alarm once the board has taken it; then the restart.
  const DuetRequest stop = h.next("/rr_gcode");
  EXPECT_EQ(stop.path, "/rr_gcode?gcode=M112");
  EXPECT_EQ(h.output(), "");
  h.answer(stop, 200, R"({"buff":250})");
  EXPECT_EQ(h.output(), "ALARM:63\r\n");
  EXPECT_EQ(next_code(), "M999");
  EXPECT_FALSE(h.bridge.connected());
  h.advance(1499);
  EXPECT_FALSE(h.has("/rr_connect"));
  h.advance(1);
  EXPECT_TRUE(h.has("/rr_connect"));
}

// The jog cancel (0x85), by where the jog stands: a board cannot drop a
// move it has taken but by its emergency stop.
TEST_F(DuetWriteTest, JogCancel) {
  // No jog: nothing, as GRBL.
  h.bridge.write("\x85", h.now);
  EXPECT_FALSE(h.has("/rr_gcode"));
  EXPECT_EQ(h.output(), "");

  // A jog waiting behind a command: dropped, and answered in its turn.
  h.bridge.write("G0 X1\n$J=G91 X10 F500\n\x85", h.now);
  EXPECT_TRUE(h.has("/rr_gcode?gcode=G0%20X1"));
  h.run_command();
  EXPECT_EQ(h.output(), "ok\r\nok\r\n");
  EXPECT_FALSE(h.has("/rr_gcode"));

  // A jog whose reply is being fetched has ended: it is left to finish.
  h.bridge.write("$J=G91 X10 F500\n", h.now);
  h.answer(h.next("/rr_gcode"), 200, "{}");
  h.cycle("idle");
  ASSERT_TRUE(h.has("/rr_reply"));
  h.bridge.write("\x85", h.now);
  EXPECT_FALSE(h.has("/rr_gcode"));
  h.answer(h.next("/rr_reply"), 200, "");
  EXPECT_EQ(h.output(), "ok\r\n");

  // A jog the board has taken, or may be taking: emergency stop and restart.
  for (const bool accepted : {false, true}) {
    BridgeHarness board;
    board.greet();
    board.output();
    board.bridge.write("$J=G91 X100 F100\n", board.now);
    const DuetRequest jog = board.next("/rr_gcode");
    if (accepted) board.answer(jog, 200, "{}");
    board.bridge.write("\x85", board.now);
    const DuetRequest stop = board.next("/rr_gcode?gcode=M112");
    EXPECT_EQ(stop.route, DuetRoute::Urgent);
    EXPECT_EQ(stop.path, "/rr_gcode?gcode=M112");
    board.answer(stop, 200, R"({"buff":250})");
    EXPECT_EQ(board.output(),
              "[MSG:jog stopped by the Duet board's emergency stop, its only way to end a move (M112); the board "
              "restarts]\r\nALARM:63\r\n")
        << accepted;
    EXPECT_FALSE(board.bridge.connected());
    EXPECT_EQ(board.bridge.queued(), 0u);
  }
}

// A cycle start after a feed hold that went is never dropped, whatever the
// board last reported: its M24 goes once the board has answered the M25,
// so that it cannot overtake it. It had been dropped while the board still
// reported the file running, and the file stayed held.
TEST_F(DuetWriteTest, AResumeFollowsItsHoldWhateverTheBoardLastReported) {
  h.start_file("a.nc");
  h.cycle("processing", R"({"file":{"fileName":"0:/gcodes/a.nc","size":1}})");
  h.output();
  // Hold and resume in one write: the M24 waits for the M25's answer.
  h.bridge.write("!~", h.now);
  const DuetRequest hold = h.next("/rr_gcode?gcode=M25");
  EXPECT_EQ(hold.route, DuetRoute::Urgent);
  EXPECT_FALSE(h.has("/rr_gcode?gcode=M24"));
  h.answer(hold, 200, "{}");
  const DuetRequest resume = h.next("/rr_gcode?gcode=M24");
  EXPECT_EQ(resume.route, DuetRoute::Urgent);
  h.answer(resume, 200, "{}");

  // A resume after the M25's answer, the board still reported running:
  // it goes at once. A second one, with no hold since, does not.
  h.bridge.write("!", h.now);
  h.answer(h.next("/rr_gcode?gcode=M25"), 200, "{}");
  h.bridge.write("~~", h.now);
  h.answer(h.next("/rr_gcode?gcode=M24"), 200, "{}");
  EXPECT_FALSE(h.has("/rr_gcode"));

  // Holds and resumes go one at a time, in the order written, a failed one
  // too; a reset drops those still waiting.
  h.bridge.write("!~!~", h.now);
  for (const std::string_view code : {"M25", "M24", "M25", "M24"}) {
    const DuetRequest r = h.next("/rr_gcode");
    EXPECT_EQ(r.path, fmt::format("/rr_gcode?gcode={}", code));
    EXPECT_FALSE(h.has("/rr_gcode"));
    h.fail(r, "timed out");
  }
  h.bridge.write("!~", h.now);
  const DuetRequest last_hold = h.next("/rr_gcode?gcode=M25");
  h.bridge.write("\x18", h.now);
  h.answer(last_hold, 200, "{}");
  EXPECT_FALSE(h.has("/rr_gcode?gcode=M24"));
}

TEST_F(DuetWriteTest, ResetDuringAFile) {
  // A paused file is cancelled with M0 alone; the greeting follows its end.
  h.start_file("a.nc");
  h.cycle("paused", R"({"file":{"fileName":"0:/gcodes/a.nc","size":1}})");
  h.output();
  h.bridge.write("\x18", h.now);
  EXPECT_EQ(next_code(), "M0");
  EXPECT_EQ(h.output(), "");
  h.cycle("idle", R"({"file":null,"lastFileName":"0:/gcodes/a.nc"})");
  EXPECT_EQ(h.output(), "[JOB:END|cancelled]\r\nGrbl 1.1 [RepRapFirmware 3.5.1 (Duet)]\r\n");

  // A file started but never seen running: paused and cancelled, and the
  // greeting waits for the board to say it is idle.
  h.start_file("b.nc", false);
  h.bridge.write("\x18", h.now);
  EXPECT_EQ(next_code(), "M25\nM0");
  EXPECT_EQ(h.output(), "");
  h.cycle("idle");
  h.cycle("idle");
  EXPECT_EQ(h.output(), "Grbl 1.1 [RepRapFirmware 3.5.1 (Duet)]\r\n");
  EXPECT_EQ(h.bridge.command_phase(), CommandPhase::Idle);

  // Running: emergency stop, retried until the board takes it.
  h.bridge.write("G1 X100 F100\n", h.now);
  h.answer(h.next("/rr_gcode"), 200, "{}");
  h.cycle("processing");
  h.bridge.write("\x18", h.now);
  h.fail(h.next("/rr_gcode?gcode=M112"), "timed out");
  EXPECT_EQ(h.output(),
            "[STOP:ON ITS WAY]\r\n"
            "[MSG:ERR: emergency stop not received by the Duet board, trying again: timed out]\r\n");
  h.advance(250);
  h.answer(h.next("/rr_gcode?gcode=M112"), 200, "{}");
  EXPECT_EQ(h.output(), "ALARM:63\r\n");
  h.answer(h.next("/rr_gcode?gcode=M999"), 200, "{}");
  h.advance(250);
  EXPECT_FALSE(h.has("/rr_gcode?gcode=M"));
}

// Every "rr_gcode" answer is read: {"err":1} (status 200) says the code
// did not fit the command buffer the board shares with its other clients,
// and was dropped. The STOP goes again at once, M112 alone, until taken,
// and is said to be on its way meanwhile; a command goes again until it
// finds room, or is refused once it has waited 2 s; a feed hold goes
// again, its resume behind it. They had been taken as sent: a STOP the
// board refused showed the alarm while the machine moved on.
TEST_F(DuetWriteTest, ACodeTheBoardHasNoRoomForGoesAgainOrIsRefused) {
  const std::string kFull = R"({"err":1})";
  // The STOP.
  h.bridge.write("G1 X100 F100\n", h.now);
  h.answer(h.next("/rr_gcode"), 200, R"({"buff":240})");
  h.cycle("busy");
  h.output();
  h.bridge.write("\x18", h.now);
  for (int refusal = 0; refusal < 3; ++refusal) {
    const DuetRequest stop = h.next("/rr_gcode");
    EXPECT_EQ(stop.path, "/rr_gcode?gcode=M112");
    EXPECT_EQ(stop.route, DuetRoute::Urgent);
    h.answer(stop, 200, kFull);
    EXPECT_FALSE(h.has("/rr_gcode"));
    h.advance(DuetBridge::kStopRoomRetryMs);
  }
  EXPECT_EQ(h.output(), "[STOP:ON ITS WAY]\r\n");  // once, and no alarm yet
  h.answer(h.next("/rr_gcode?gcode=M112"), 200, R"({"buff":0})");
  EXPECT_EQ(h.output(), "ALARM:63\r\n");
  h.answer(h.next("/rr_gcode?gcode=M999"), 200, kFull);
  h.advance(DuetBridge::kStopRoomRetryMs);
  h.answer(h.next("/rr_gcode?gcode=M999"), 200, R"({"buff":200})");
  h.advance(DuetBridge::kStopRetryMs);
  EXPECT_FALSE(h.has("/rr_gcode"));

  // A command: sent again until the board takes it, then run as ever.
  BridgeHarness b;
  b.greet();
  b.output();
  b.bridge.write("G91\n", b.now);
  b.answer(b.next("/rr_gcode?gcode=G91"), 200, kFull);
  EXPECT_FALSE(b.has("/rr_gcode"));
  b.advance(DuetBridge::kRoomRetryMs);
  b.answer(b.next("/rr_gcode?gcode=G91"), 200, R"({"buff":100})");
  b.advance(200);
  b.answer(b.next("/rr_reply"), 200, "");
  EXPECT_EQ(b.output(), "ok\r\n");
  // One that finds no room for 2 s is refused, and the next goes.
  b.bridge.write("$J=G91 X10 F500\nG90\n", b.now);
  for (std::uint64_t waited = 0; waited < DuetBridge::kRoomWaitMs; waited += DuetBridge::kRoomRetryMs) {
    b.answer(b.next("/rr_gcode?gcode=M120"), 200, kFull);
    b.advance(DuetBridge::kRoomRetryMs);
  }
  b.answer(b.next("/rr_gcode?gcode=M120"), 200, kFull);
  EXPECT_EQ(b.output(),
            "error:the Duet board's command buffer is full: nothing went within 2 s (another client's commands fill "
            "it)\r\n");
  EXPECT_TRUE(b.has("/rr_gcode?gcode=G90"));

  // A feed hold: sent again, and its resume only after it.
  BridgeHarness f;
  f.greet();
  f.start_file("a.nc");
  f.cycle("processing", R"({"file":{"fileName":"0:/gcodes/a.nc","size":1}})");
  f.output();
  f.bridge.write("!~", f.now);
  f.answer(f.next("/rr_gcode?gcode=M25"), 200, kFull);
  EXPECT_FALSE(f.has("/rr_gcode"));
  f.advance(DuetBridge::kRoomRetryMs);
  f.answer(f.next("/rr_gcode?gcode=M25"), 200, R"({"buff":200})");
  f.answer(f.next("/rr_gcode?gcode=M24"), 200, R"({"buff":200})");
  EXPECT_EQ(f.output(), "");
}

}  // namespace
}  // namespace vemro::duet
