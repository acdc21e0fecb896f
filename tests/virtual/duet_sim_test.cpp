#include "virtual/duet_sim.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "net/percent_coding.hpp"
#include "virtual/sim_fixture.hpp"

namespace vemro::virt {
namespace {

using testing::kForever;

// A board in front of a plain core, without a password.
struct DuetBoard {
  CncSim core{testing::plain_setup()};
  DuetSim board{""};

  DuetBoard() { core.take_output(); }

  std::optional<DuetSimAnswer> get(std::string_view path, std::optional<std::uint64_t> key = std::nullopt,
                                   std::string_view client = DuetSim::kLocalClient) {
    return board.handle_http(core, "GET", path, key, "", client);
  }
  std::string body(std::string_view path, std::string_view client = DuetSim::kLocalClient) {
    auto answer = get(path, std::nullopt, client);
    return answer ? answer->body : "<no answer>";
  }
  std::string gcode(std::string_view code, std::string_view client = DuetSim::kLocalClient) {
    return body("/rr_gcode?gcode=" + net::http::percent_encode(code), client);
  }
  std::string model(std::string_view key) { return json::to_compact(board.object_model(core, key)); }
  std::string reply() { return body("/rr_reply"); }
  void upload(std::string_view name, std::string_view content) {
    board.handle_http(core, "POST", "/rr_upload?name=" + net::http::percent_encode(name), std::nullopt, content);
  }
};

// A session by key only for a client that asks for one, by address
// otherwise; a session with no request for 8 s is dropped; without a
// password a client is logged in by its first request.
TEST(DuetSimTest, SessionsPasswordsAndRoutes) {
  DuetBoard b;
  for (int i = 1; i <= 7; ++i) {
    EXPECT_EQ(b.body("/rr_connect?password=&sessionKey=yes&time=x"),
              "{\"apiLevel\":2,\"boardType\":\"duet3mb6hc\",\"err\":0,\"sessionKey\":" +
                  std::to_string(DuetSim::kFirstSessionCounter + i) + ",\"sessionTimeout\":8000}");
  }
  EXPECT_EQ(b.body("/rr_connect", "10.0.0.2"),
            "{\"apiLevel\":2,\"boardType\":\"duet3mb6hc\",\"err\":0,\"sessionKey\":0,\"sessionTimeout\":8000}");
  EXPECT_EQ(b.board.sessions.size(), 8u);
  EXPECT_NE(b.body("/rr_connect", "10.0.0.2").find("\"err\":0"), std::string::npos);  // the same session
  EXPECT_EQ(b.body("/rr_connect?sessionKey=yes"), "{\"err\":2}");
  EXPECT_EQ(b.get("/rr_reply", std::nullopt, "10.0.0.3")->status, 401);  // no room to log it in
  b.get("/rr_disconnect", DuetSim::kFirstSessionCounter + 1);
  b.get("/rr_disconnect", std::nullopt, "10.0.0.2");
  EXPECT_EQ(b.board.sessions.size(), 6u);
  EXPECT_EQ(b.get("/rr_reply", std::nullopt, "10.0.0.3")->status, 200);
  EXPECT_EQ(b.board.sessions.size(), 7u);
  EXPECT_EQ(b.board.sessions.back().client, "10.0.0.3");
  // Every session but the one that keeps asking goes after 8 s.
  b.board.run_for(b.core, 4000);
  b.get("/rr_reply", DuetSim::kFirstSessionCounter + 2);
  b.board.run_for(b.core, 4005);
  b.get("/rr_reply", DuetSim::kFirstSessionCounter + 2);
  ASSERT_EQ(b.board.sessions.size(), 1u);
  EXPECT_EQ(b.board.sessions.front().key, DuetSim::kFirstSessionCounter + 2);

  DuetBoard locked;
  locked.board.password = "s3cret &";
  EXPECT_EQ(locked.body("/rr_connect?password=wrong"), "{\"err\":1}");
  const auto refused = locked.get("/rr_gcode?gcode=G0");
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->body, "Unauthorized");
  EXPECT_TRUE(locked.board.sessions.empty());
  locked.body("/rr_connect?password=" + net::http::percent_encode("s3cret &"), "10.0.0.9");
  EXPECT_EQ(locked.get("/rr_gcode?gcode=M115", std::nullopt, "10.0.0.9")->body, "{\"buff\":255}");
  EXPECT_EQ(locked.get("/rr_gcode?gcode=M115", std::nullopt, "10.0.0.8")->status, 401);

  EXPECT_EQ(b.get("/rr_nothing")->status, 404);
  EXPECT_EQ(b.get("/rr_upload?name=x")->status, 404);  // GET on the upload route
  EXPECT_EQ(b.body("/rr_model?key=nothing"), "{\"flags\":\"\",\"key\":\"nothing\",\"result\":null}");
}

TEST(DuetSimTest, RepliesAndImmediateCodes) {
  DuetBoard b;
  b.gcode("M115");
  EXPECT_EQ(b.reply(),
            "FIRMWARE_NAME: RepRapFirmware for Duet 3 MB6HC FIRMWARE_VERSION: 3.5.1 ELECTRONICS: Duet 3 MB6HC "
            "v1.01 (virtuelle) FIRMWARE_DATE: 2026-10-29\n");
  EXPECT_EQ(b.reply(), "");
  EXPECT_EQ(b.model("seqs"), "{\"reply\":1}");

  b.gcode("G29\n$H");
  EXPECT_EQ(b.reply(), "Error: unsupported command G29\nError: bad command $H\n");

  b.gcode("M220 S155");
  EXPECT_EQ(b.core.feed_override, 150u);
  EXPECT_NE(b.model("move").find("\"speedFactor\":1.5"), std::string::npos);

  b.gcode("g1 x10 f500 ; move");
  EXPECT_EQ(b.board.pending->kind, DuetPending::Kind::Forwarded);
  b.board.run_for(b.core, kForever);
  EXPECT_FALSE(b.board.pending);
  EXPECT_DOUBLE_EQ(b.core.position[0], 10);
}

TEST(DuetSimTest, MessageBoxesBlockUntilAnswered) {
  DuetBoard b;
  b.gcode("M291 P\"Hello\" R\"Title\" S2");
  b.gcode("G1 X5 F600");
  EXPECT_NE(b.model("state").find("\"status\":\"busy\""), std::string::npos);
  EXPECT_NE(
      b.model("state").find(
          "{\"cancelButton\":false,\"message\":\"Hello\",\"mode\":2,\"seq\":1,\"timeout\":0,\"title\":\"Title\"}"),
      std::string::npos);
  b.gcode("M292 S9");
  EXPECT_TRUE(b.board.message_box);
  b.gcode("M292 S1");
  EXPECT_FALSE(b.board.message_box);
  b.board.run_for(b.core, kForever);
  EXPECT_DOUBLE_EQ(b.core.position[0], 5);
  EXPECT_NE(b.model("state").find("\"status\":\"idle\""), std::string::npos);
}

TEST(DuetSimTest, FilesUploadEstimateAndRun) {
  DuetBoard b;
  b.core.set_setting_number(110, 1000);
  b.upload("test.gcode", "G0 X30\nG1 X60 F600\n");
  b.upload("0:/macros/x.g", "M115");
  EXPECT_EQ(b.body("/rr_fileinfo?name=test.gcode"), "{\"err\":0,\"lastModified\":\"2026-10-29T10:00:00\",\"size\":19}");
  EXPECT_EQ(b.body("/rr_fileinfo?name=0%3A%2Fmacros%2Fx.g").substr(0, 8), "{\"err\":0");
  EXPECT_EQ(b.body("/rr_fileinfo?name=none.nc"), "{\"err\":1}");
  EXPECT_EQ(b.body("/rr_filelist"),
            "{\"dir\":\"0:/gcodes\",\"files\":[{\"date\":\"2026-10-29T10:00:00\",\"name\":\"test.gcode\",\"size\":19,"
            "\"type\":\"f\"}],\"first\":0,\"next\":0}");

  b.gcode("M37 P\"test.gcode\"");  // 30/1000*60 + 30/600*60 = 4.8 s
  EXPECT_EQ(b.reply(), "Simulated print time: 5 seconds\n");
  EXPECT_NE(b.body("/rr_fileinfo?name=test.gcode").find("\"simulatedTime\":5.0"), std::string::npos);

  b.gcode("M32 \"0:/gcodes/none.nc\"");
  EXPECT_EQ(b.reply(), "Error: M32: file 0:/gcodes/none.nc not found\n");
  b.board.execute_gcode(b.core, "M32 \"test.gcode\"", false);
  EXPECT_NE(b.model("job").find("\"timesLeft\":{\"filament\":null,\"file\":null"), std::string::npos);
  b.gcode("M32 test.gcode");
  EXPECT_EQ(b.reply(),
            "File 0:/gcodes/test.gcode selected for printing\nError: M32: a file is already being processed\n");
  EXPECT_NE(b.model("state").find("\"processing\""), std::string::npos);
  b.board.run_for(b.core, kForever);
  EXPECT_DOUBLE_EQ(b.core.position[0], 60);
  EXPECT_EQ(
      b.model("job"),
      "{\"duration\":0.0,\"file\":null,\"filePosition\":0,\"lastFileName\":\"0:/gcodes/test.gcode\",\"timesLeft\":{\"filament\":null,\"file\":null,\"slicer\":null}}");

  b.upload("test.gcode", "G0 X0\n");
  EXPECT_EQ(b.body("/rr_fileinfo?name=test.gcode").find("simulatedTime"), std::string::npos);
}

TEST(DuetSimTest, HomingDwellAndModeSaving) {
  DuetBoard b;
  b.gcode("G28 X Z");
  EXPECT_EQ(std::string(b.core.rx.view()), "$HX\n");
  EXPECT_EQ(b.board.pending->homing_steps, std::deque<std::string>{"$HZ"});
  b.board.run_for(b.core, kForever);
  EXPECT_FALSE(b.board.pending);

  b.gcode("G4 S1 P500");
  EXPECT_EQ(std::string(b.core.rx.view()), "G4 P1.500\n");
  b.board.run_for(b.core, kForever);

  b.gcode("M120\nG91\nG1 X2 F500\nM121");
  b.board.run_for(b.core, kForever);
  EXPECT_FALSE(b.board.relative);
  EXPECT_TRUE(b.core.absolute);
}

// Homing right behind a move waits for it; the core would refuse a homing
// cycle while it moves.
TEST(DuetSimTest, HomingWaitsForTheMovesBeforeIt) {
  DuetBoard b;
  b.core.set_setting_number(22, 1);
  b.gcode("G91\nG0 X-5 Y-2\nG28");
  b.board.run_for(b.core, 20);
  b.board.run_for(b.core, kForever);
  EXPECT_FALSE(b.board.pending);
  EXPECT_EQ(b.reply(), "\n\n\n");  // a line for each code
  EXPECT_EQ(b.core.homed, (std::array<bool, 3>{true, true, true}));
}

TEST(DuetSimTest, EmergencyStopAndRestart) {
  DuetBoard b;
  b.body("/rr_connect");
  b.upload("job.nc", "G1 X50 F100\nG1 X0\n");
  b.gcode("M32 \"job.nc\"");
  b.board.run_for(b.core, 50);
  b.gcode("M112");
  EXPECT_NE(b.model("state").find("\"halted\""), std::string::npos);
  EXPECT_NE(b.model("job").find("\"file\":null"), std::string::npos);
  EXPECT_NE(b.model("job").find("\"lastFileName\":\"0:/gcodes/job.nc\""), std::string::npos);
  b.reply();
  b.gcode("G0 X1");
  EXPECT_EQ(b.reply(), "Error: the machine is halted (emergency stop): send M999\n");

  b.gcode("M999");
  EXPECT_FALSE(b.get("/rr_model?key=state"));
  b.board.run_for(b.core, 995);
  EXPECT_FALSE(b.get("/rr_reply"));
  EXPECT_TRUE(b.board.sessions.empty());
  b.board.run_for(b.core, 5);
  EXPECT_TRUE(b.get("/rr_reply"));
}

TEST(DuetSimTest, AlarmsDuringAFile) {
  DuetBoard b;
  b.upload("probe.nc", "G38.2 Z-10 F100\nG0 X1\n");
  b.board.execute_gcode(b.core, "M32 \"probe.nc\"", false);
  b.board.reply_text.clear();
  b.board.pending = DuetPending{DuetPending::Kind::Forwarded, {}};
  b.core.output = "ALARM:5\r\n";
  b.board.collect_core_output(b.core);
  EXPECT_EQ(b.board.reply_text, "Error: G38.2: probe did not trigger\n");
  EXPECT_TRUE(b.board.job_path);
  EXPECT_FALSE(b.board.pending);

  b.core.output = "ALARM:1\r\n";
  b.board.collect_core_output(b.core);
  EXPECT_FALSE(b.board.job_path);
  EXPECT_EQ(b.board.last_file_name, "0:/gcodes/probe.nc");
}

// A move that runs into a limit switch ends there with the board's error,
// and the board is idle again and runs the next command; a file it ran is
// abandoned. Its core had waited for a reset before its unlock, which no
// one sent: the board stayed busy for good. And ending the file dropped
// what the core had been given, the unlock among it: every later move was
// refused (error 9) while the board reported itself idle.
TEST(DuetSimTest, AMoveToALimitSwitchEndsThereAndTheBoardGoesOn) {
  for (const bool from_file : {false, true}) {
    SCOPED_TRACE(from_file ? "from a file" : "a command");
    DuetBoard b;
    b.core.set_setting_number(21, 1);    // hard limits
    b.core.set_setting_number(130, 50);  // the X switch at -50
    if (from_file) {
      b.upload("far.nc", "G1 X-60 F6000\nG1 X-20\n");
      b.gcode("M32 \"far.nc\"");
    } else {
      b.gcode("G1 X-60 F6000");
    }
    b.board.run_for(b.core, kForever);
    EXPECT_EQ(b.reply(), from_file ? "File 0:/gcodes/far.nc selected for printing\nError: endstop hit, move aborted\n"
                                   : "\nError: endstop hit, move aborted\n");  // the move was taken first
    EXPECT_FALSE(b.board.job_path);
    EXPECT_NEAR(b.core.position[0], -50, 0.1);
    EXPECT_NE(b.model("state").find("\"status\":\"idle\""), std::string::npos);
    b.gcode("G1 X-10 F6000");
    b.board.run_for(b.core, kForever);
    EXPECT_DOUBLE_EQ(b.core.position[0], -10);
    EXPECT_EQ(b.reply(), "\n");
  }
}

TEST(DuetSimTest, TimeRunsInSlices) {
  DuetBoard b;
  b.board.run_for(b.core, 12);
  EXPECT_DOUBLE_EQ(b.board.up_time_ms, 12);
  b.board.run_for(b.core, 0);
  EXPECT_DOUBLE_EQ(b.board.up_time_ms, 12);
  EXPECT_EQ(DuetSim::board_path("/job.nc"), "0:/gcodes/job.nc");
  EXPECT_EQ(DuetSim::board_path("0:/sys/x.g"), "0:/sys/x.g");
}

// The HTTP command buffer holds 256 bytes for every client together; a code
// that does not fit whole is refused with err 1 and dropped, an emergency
// stop too, which acts at once only once its text is in.
TEST(DuetSimTest, OneCommandBufferForEveryClient) {
  DuetBoard b;
  EXPECT_EQ(b.gcode("G4 S30"), "{\"buff\":255}");  // running: out of the buffer
  // Another client's codes wait behind the dwell: 250 bytes of them.
  std::string codes;
  for (int i = 0; i < 5; ++i) codes += "G0 X1 ; " + std::string(41, 'x') + "\n";
  codes.pop_back();
  EXPECT_EQ(b.gcode(codes, "10.0.0.2"), "{\"buff\":5}");
  EXPECT_EQ(b.gcode("M112\nM999"), "{\"err\":1}");
  EXPECT_FALSE(b.board.halted);
  EXPECT_EQ(b.gcode("G91"), "{\"buff\":1}");
  EXPECT_EQ(b.gcode("M112"), "{\"err\":1}");
  EXPECT_FALSE(b.board.halted);

  DuetBoard room;
  room.gcode("G4 S30");
  room.gcode("G0 X5", "10.0.0.2");
  EXPECT_EQ(room.gcode("M112"), "{\"buff\":255}");  // taken: it acts at once, before the dwell ends
  EXPECT_TRUE(room.board.halted);
}

// One reply buffer for every session: fetched as often as there are
// sessions before it empties, the count starting again with each new
// reply; 8 s old, it is gone. Every code of a client adds a line.
TEST(DuetSimTest, OneReplyBufferForEverySession) {
  DuetBoard b;
  b.body("/rr_connect?sessionKey=yes", "10.0.0.2");
  b.gcode("M115");
  const std::string firmware = b.board.reply_text;
  EXPECT_EQ(b.reply(), firmware);
  b.gcode("G90");  // a new reply: the count starts again
  b.board.run_for(b.core, kForever);
  EXPECT_EQ(b.reply(), firmware + "\n");
  EXPECT_EQ(b.reply(), firmware + "\n");  // fetched by two sessions now, whoever they were
  EXPECT_EQ(b.reply(), "");
  EXPECT_EQ(b.model("seqs"), "{\"reply\":2}");

  b.gcode("M115");
  b.board.run_for(b.core, 8005);
  EXPECT_EQ(b.reply(), "");
}

// The user position is the end of the move queued, the machine position
// where the tool is; the work offset is the workplace's row.
TEST(DuetSimTest, PositionsAndWorkplaces) {
  DuetBoard b;
  b.gcode("G10 L2 P2 X10 Y20 Z-5\nG55\nG92 Z1");
  b.board.run_for(b.core, kForever);
  b.gcode("G1 X50 F600");
  b.board.run_for(b.core, 500);
  const json::Value move = b.board.object_model(b.core, "move");
  EXPECT_EQ(move["workplaceNumber"], 1);
  const json::Value& x = move["axes"][0];
  EXPECT_NEAR(x["machinePosition"].get<double>(), b.core.position[0], 1e-9);
  EXPECT_LT(x["machinePosition"].get<double>(), 20);
  EXPECT_DOUBLE_EQ(x["userPosition"].get<double>(), 50);
  EXPECT_DOUBLE_EQ(x["workplaceOffsets"][1].get<double>(), 10);
  const json::Value& z = move["axes"][2];
  EXPECT_DOUBLE_EQ(z["machinePosition"].get<double>() - z["workplaceOffsets"][1].get<double>(),
                   z["userPosition"].get<double>());  // G92's shift is in the row
}

// In a file M0, M1 and M2 end the print as a completion; M226 pauses it
// once the moves before it are done (an error over HTTP); M30 deletes a
// file; M0 over HTTP cancels only a paused print. The board keeps no flag of
// how its last file ended.
TEST(DuetSimTest, ProgramCodesInAFile) {
  for (const std::string_view stop : {"M0", "M1", "M2"}) {
    SCOPED_TRACE(stop);
    DuetBoard b;
    b.upload("job.nc", "G1 X10 F6000\n" + std::string(stop) + "\nG1 X20\n");
    b.gcode("M32 \"job.nc\"");
    b.board.run_for(b.core, kForever);
    EXPECT_DOUBLE_EQ(b.core.position[0], 10);
    EXPECT_FALSE(b.board.job_path);
    EXPECT_EQ(b.model("job").find("lastFileCancelled"), std::string::npos);
    EXPECT_EQ(b.model("job").find("lastFileAborted"), std::string::npos);
    EXPECT_EQ(b.reply(), "File 0:/gcodes/job.nc selected for printing\n");
  }

  DuetBoard b;
  b.upload("job.nc", "G1 X10 F6000\nM226\nG1 X20\n");
  b.upload("other.nc", "G0 X0\n");
  b.gcode("M32 \"job.nc\"");
  b.board.run_for(b.core, 20);
  EXPECT_NE(b.model("state").find("\"pausing\""), std::string::npos);
  b.board.run_for(b.core, kForever);
  EXPECT_DOUBLE_EQ(b.core.position[0], 10);  // the move before it ended
  EXPECT_NE(b.model("state").find("\"paused\""), std::string::npos);
  EXPECT_EQ(b.board.object_model(b.core, "job")["filePosition"], 18);  // past the M226
  EXPECT_EQ(b.reply(), "File 0:/gcodes/job.nc selected for printing\n");
  b.gcode("M226");
  EXPECT_EQ(b.reply(), "Error: M226: this command is only valid in a file being printed\n");
  b.gcode("M24");
  b.board.run_for(b.core, kForever);
  EXPECT_DOUBLE_EQ(b.core.position[0], 20);

  b.gcode("M30");
  b.gcode("M30 \"other.nc\"");
  EXPECT_EQ(b.reply(), "\nError: M30: could not delete file \"\"\n\n");
  EXPECT_EQ(b.board.files.count("0:/gcodes/other.nc"), 0u);
  EXPECT_EQ(b.board.files.count("0:/gcodes/job.nc"), 1u);

  b.upload("long.nc", "G1 X100 F600\n");
  b.gcode("M32 \"long.nc\"");
  b.board.run_for(b.core, 20);
  b.reply();
  b.gcode("M0");
  EXPECT_EQ(b.reply(), "Error: Pause the print before attempting to cancel it\n");
  EXPECT_TRUE(b.board.job_path);
  b.gcode("M25");
  b.board.run_for(b.core, 500);
  b.gcode("M0");
  EXPECT_FALSE(b.board.job_path);
  EXPECT_EQ(b.reply(), "\nCancelled printing file\n");
}

// The file position is where the file is read: ahead of the move made.
TEST(DuetSimTest, TheFilePositionReadsAheadOfTheMove) {
  DuetBoard b;
  b.upload("job.nc", "G1 X10 F600\nG1 X20\nG1 X30\n");
  b.gcode("M32 \"job.nc\"");
  b.board.run_for(b.core, 100);
  EXPECT_LT(b.core.position[0], 10);
  EXPECT_EQ(b.board.object_model(b.core, "job")["filePosition"], 26);  // every line read

  // Paused, the file is rewound to the first move not made (the second,
  // cut short), and read on from where it was once resumed.
  b.board.run_for(b.core, 1400);
  ASSERT_GT(b.core.position[0], 10);
  b.gcode("M25");
  b.board.run_for(b.core, 1000);
  ASSERT_TRUE(b.board.paused);
  ASSERT_LT(b.core.position[0], 20);
  EXPECT_EQ(b.board.object_model(b.core, "job")["filePosition"], 12);
  b.gcode("M24");
  b.board.run_for(b.core, 100);
  EXPECT_EQ(b.board.object_model(b.core, "job")["filePosition"], 26);
  b.board.run_for(b.core, std::numeric_limits<double>::infinity());
  EXPECT_NEAR(b.core.position[0], 30, 1e-6);
  EXPECT_FALSE(b.board.job_path);
}

}  // namespace
}  // namespace vemro::virt
