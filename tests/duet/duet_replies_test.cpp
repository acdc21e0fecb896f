#include <gtest/gtest.h>

#include "bridge_fixture.hpp"
#include "support/language_scope.hpp"

namespace vemro::duet {
namespace {

using testing::BridgeHarness;

class DuetRepliesTest : public ::testing::Test {
 protected:
  DuetRepliesTest() {
    h.greet();
    h.output();
  }
  vemro::testing::LanguageScope english{"en"};
  BridgeHarness h;
};

TEST_F(DuetRepliesTest, CommandOutcomes) {
  h.bridge.write("G1 X1 F100\n", h.now);
  h.run_command("ok\nError: G1: axis X not homed\n");
  EXPECT_EQ(h.output(), "[MSG:ok]\r\nerror:G1: axis X not homed\r\n");

  h.bridge.write("G0 X2\n", h.now);
  h.run_command("");
  EXPECT_EQ(h.output(), "ok\r\n");

  h.bridge.write("G0 X3\n", h.now);
  h.answer(h.next("/rr_gcode"), 503, "");
  EXPECT_EQ(h.output(), "error:the Duet board refuses the command (HTTP 503)\r\n");

  h.bridge.write("G0 X4\n", h.now);
  h.fail(h.next("/rr_gcode"), "timed out");
  EXPECT_EQ(h.output(), "error:Duet board unreachable: timed out\r\n");

  EXPECT_EQ(duet_bridge::error_text("Error: Error: bad G-code"), "bad G-code");
  EXPECT_EQ(duet_bridge::error_text("Error G1"), "Error G1");
}

// The board's reply text is shared by its sessions and kept until each has
// fetched it: with another one open (the board's web page), a fetch gives
// again what was read before, the new replies after it. Only those answer
// the code, and only those are shown. The text read before answered the
// next codes too: a G90 the board ran was shown failed with an earlier
// M226's error.
TEST_F(DuetRepliesTest, RepliesReadBeforeAreNotReadAgain) {
  constexpr std::string_view kError = "Error: M226: this command is only valid in a file being printed\n";
  h.bridge.write("M226\n", h.now);
  h.run_command(kError);
  EXPECT_EQ(h.output(), "error:M226: this command is only valid in a file being printed\r\n");
  h.bridge.write("G90\n", h.now);
  h.run_command(std::string(kError) + "\n");
  EXPECT_EQ(h.output(), "ok\r\n");
  h.bridge.write("G21\n", h.now);
  h.run_command(std::string(kError) + "\n\n");
  EXPECT_EQ(h.output(), "ok\r\n");

  // Replies fetched because seqs.reply grew: the new lines only.
  h.cycle("idle", R"({"file":null})", R"({"reply":5})");
  h.answer(h.next("/rr_reply"), 200, std::string(kError) + "\n\nWarning: the other client's\n");
  EXPECT_EQ(h.output(), "[MSG:Warning: the other client's]\r\n");
  // Grown again by a reply to a code of ours, read already: nothing new.
  h.cycle("idle", R"({"file":null})", R"({"reply":6})");
  h.answer(h.next("/rr_reply"), 200, std::string(kError) + "\n\nWarning: the other client's\n");
  EXPECT_EQ(h.output(), "");

  // The same text again, whole, answers a code of ours: the board emptied
  // it (every session fetched it) and the same reply came again.
  h.bridge.write("M226\n", h.now);
  h.run_command(kError);
  h.bridge.write("M226\n", h.now);
  h.run_command(kError);
  EXPECT_EQ(h.output(),
            "error:M226: this command is only valid in a file being printed\r\n"
            "error:M226: this command is only valid in a file being printed\r\n");
}

TEST_F(DuetRepliesTest, ProbeWaitsForTheBoardToSettle) {
  h.bridge.write("G38.2 Z-10 F100\n", h.now);
  h.answer(h.next("/rr_gcode?gcode=G38.2"), 200, "{}");
  h.advance(1000);
  EXPECT_FALSE(h.has("/rr_reply"));  // no delay ends a wait for idle
  h.cycle("idle");
  h.answer(h.next("/rr_reply"), 200, "");
  EXPECT_EQ(h.output(), "[PRB:1,2,-3.5:1]\r\nok\r\n");
}

TEST_F(DuetRepliesTest, UploadStartsTheFile) {
  h.bridge.write(
      "\x02job.nc\x1f"
      "6\nG0 X1\n",
      h.now);
  const DuetRequest upload = h.next("/rr_upload");
  EXPECT_EQ(upload.path, "/rr_upload?name=0%3A%2Fgcodes%2Fjob.nc");
  EXPECT_EQ(upload.method, "POST");
  EXPECT_EQ(upload.body, "G0 X1\n");
  h.answer(upload, 200, R"({"err":0})");
  h.answer(h.next("/rr_fileinfo?name=0%3A%2Fgcodes%2Fjob.nc"), 200, R"({"err":0,"simulatedTime":5.0})");
  h.answer(h.next("/rr_gcode?gcode=M32%20%220%3A%2Fgcodes%2Fjob.nc%22"), 200, "{}");
  EXPECT_EQ(h.bridge.job_path(), "0:/gcodes/job.nc");
  h.advance(200);
  h.answer(h.next("/rr_reply"), 200, "File 0:/gcodes/job.nc selected for printing\n");
  EXPECT_EQ(h.output(),
            "[MSG:file duration simulated by the board: 5 s]\r\n"
            "[MSG:File 0:/gcodes/job.nc selected for printing]\r\nok\r\n");

  // The board runs it, then finishes.
  h.cycle("processing", R"({"file":{"fileName":"0:/gcodes/job.nc","size":6},"filePosition":3,)"
                        R"("timesLeft":{"file":4.5}})");
  h.bridge.write("?", h.now);
  EXPECT_EQ(h.output(), "<Run|MPos:1,2,-3.5|FS:0,0|WCO:0,0,0|Ov:100,100,100|DJ:3,6,4.5>\r\n");
  h.cycle("idle", R"({"file":null,"lastFileName":"0:/gcodes/job.nc"})");
  EXPECT_EQ(h.output(), "[JOB:END|completed]\r\n");
  EXPECT_FALSE(h.bridge.job_path());
}

TEST_F(DuetRepliesTest, RefusedUploads) {
  const std::string bodies[] = {R"({"err":1})", "<html>busy</html>"};
  const std::string expected[] = {
      "error:file upload refused by the Duet board: the Duet board rejected the request (code 1)\r\n",
      "error:file upload refused by the Duet board: unreadable response from the Duet board: "
      "expected value at line 1 column 1\r\n"};
  for (int i = 0; i < 2; ++i) {
    h.bridge.write(
        "\x02job.nc\x1f"
        "1\nX",
        h.now);
    h.answer(h.next("/rr_upload"), 200, bodies[i]);
    EXPECT_EQ(h.output(), expected[i]);
    EXPECT_FALSE(h.bridge.job_path());
  }
}

// The board keeps no record of how a file ended: one last seen held, or
// being cancelled, was cancelled; one whose reply holds an error was
// abandoned; any other reached its end.
TEST_F(DuetRepliesTest, JobEnds) {
  struct Case {
    std::string_view held;
    std::string_view reply;
    std::string_view output;
  };
  const Case cases[] = {
      {"", "", "[JOB:END|completed]\r\n"},
      {"paused", "", "[JOB:END|cancelled]\r\n"},
      {"cancelling", "", "[JOB:END|cancelled]\r\n"},
      {"", "Error: [probe] not triggered\n",
       "[MSG:Error: [probe] not triggered]\r\n[JOB:END|aborted|probe not triggered]\r\n"},
  };
  constexpr std::string_view kRunning = R"({"file":{"fileName":"0:/gcodes/a.nc","size":1}})";
  std::uint64_t seq = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    h.start_file("a.nc");
    h.cycle("processing", kRunning, fmt::format(R"({{"reply":{}}})", seq));
    if (!c.held.empty()) h.cycle(c.held, kRunning, fmt::format(R"({{"reply":{}}})", seq));
    h.output();
    if (!c.reply.empty()) {
      // The board's error text comes first, fetched as seqs.reply grows.
      h.cycle("processing", kRunning, fmt::format(R"({{"reply":{}}})", ++seq));
      h.advance(1);
      h.answer(h.next("/rr_reply"), 200, std::string(c.reply));
    }
    h.cycle("idle", R"({"file":null,"lastFileName":"0:/gcodes/a.nc"})", fmt::format(R"({{"reply":{}}})", seq));
    EXPECT_EQ(h.output(), c.output);
  }
}

TEST_F(DuetRepliesTest, AlarmsAndMessageBoxes) {
  h.cycle("halted");
  h.cycle("halted");
  EXPECT_EQ(h.output(), "ALARM:63\r\n");
  h.cycle("idle");
  h.cycle("halted");
  EXPECT_EQ(h.output(), "ALARM:63\r\n");

  const std::string box = R"({"status":"idle","messageBox":{"title":"T","message":"M","mode":2,"seq":7}})";
  h.cycle(box);
  h.cycle(box);
  EXPECT_EQ(h.output(), "[BOX:{\"message\":\"M\",\"mode\":2,\"seq\":7,\"title\":\"T\"}]\r\n");
  h.cycle("idle");
  EXPECT_EQ(h.output(), "[BOX:]\r\n");
}

TEST_F(DuetRepliesTest, StatusReportNeedsAFreshModel) {
  h.bridge.write("?", h.now);
  EXPECT_EQ(h.output(), "<Idle|MPos:1,2,-3.5|FS:0,0|WCO:0,0,0|Ov:100,100,100>\r\n");
  h.now += 3001;
  h.bridge.write("?", h.now);
  EXPECT_EQ(h.output(), "");
  DuetBridge fresh("");
  fresh.write("?", 0);
  EXPECT_EQ(fresh.take_output(), "");
}

}  // namespace
}  // namespace vemro::duet
