// The real driver and the Duet translator against the simulated Duet board,
// in memory, on the pair's own clock.
#include <cmath>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "bridge/dispatch.hpp"
#include "bridge/stream_splitter.hpp"
#include "machine/job_control.hpp"
#include "net/percent_coding.hpp"
#include "machine/machine_event.hpp"
#include "support/language_scope.hpp"
#include "virtual/driver_pair.hpp"

namespace vemro::virt::testing {
namespace {

namespace event = machine::event;

::testing::AssertionResult connect_and_home_duet(DriverPair& pair) { return connect_idle_and_home(pair, 10000); }

// Forty 20 mm moves at 300 mm/min, spindle on: a file that runs for minutes.
std::string slow_file() {
  std::string slow = "G21 G91\nM3 S1000\n";
  for (int i = 0; i < 40; ++i) slow += i % 2 == 0 ? "G1 X20 F300\n" : "G1 X-20\n";
  return slow;
}

// The slow file started and run by the board.
::testing::AssertionResult board_runs_slow_file(DriverPair& pair) {
  if (auto started = pair.start_job(slow_file()); !started) return started;
  return pair.run_until([&] { return pair.machine().job() && pair.machine().job()->board_file_started; }, 30000,
                        "the file running");
}

TEST(DuetDriver, GreetsJogsHomesAndProbes) {
  DriverPair pair(profiles::Firmware::duet_rrf);
  ASSERT_TRUE(connect_and_home_duet(pair));
  const auto greetings = pair.events_of<event::ControllerGreeted>();
  ASSERT_FALSE(greetings.empty());
  EXPECT_EQ(greetings.front().line, "Grbl 1.1 [RepRapFirmware 3.5.1 (duet3mb6hc)]");
  EXPECT_EQ(greetings.front().kind, machine::ControllerKind::Duet);
  EXPECT_EQ(pair.sim().homed, (std::array<bool, 3>{true, true, true}));
  const Vec3 homed = pair.sim().position;

  ASSERT_TRUE(pair.machine().jog_step({12.5, 40, -7.25, 800}));
  ASSERT_TRUE(pair.wait_idle());
  EXPECT_TRUE(near(pair.machine_position(), {homed[0] + 12.5, homed[1] + 40, homed[2] - 7.25}, 0.01)) << pair.report();

  EXPECT_TRUE(probes_the_stock(pair));
}

// A jog 5 mm past the end of the travel stops at the limit switch: the
// board answers its error and is idle again, where the next jog goes. Its
// core had waited for a reset that no one sent, and the board stayed busy
// ("run") for good, whatever the hub sent it.
TEST(DuetDriver, AJogPastTheEndOfTheTravelStopsThereAndTheBoardGoesOn) {
  DriverPair pair(profiles::Firmware::duet_rrf);
  ASSERT_TRUE(connect_and_home_duet(pair));
  ASSERT_TRUE(jog_past_the_x_end(pair));
  ASSERT_TRUE(pair.run_until([&] { return pair.has_event<event::Error>(); }, 30000, "the board's error"));
  EXPECT_EQ(pair.events_of<event::Error>().front().text, "endstop hit, move aborted");
  ASSERT_TRUE(pair.wait_idle(10000));
  const double end = pair.sim().position[0];
  EXPECT_NEAR(end, -pair.sim().travel()[0], 0.1);
  ASSERT_TRUE(pair.machine().jog_step({10, 0, 0, 3000}));
  ASSERT_TRUE(pair.wait_idle());
  EXPECT_NEAR(pair.sim().position[0], end + 10, 0.01);
}

TEST(DuetDriver, RunsAFileOnTheBoardAndStopsIt) {
  DriverPair pair(profiles::Firmware::duet_rrf);
  ASSERT_TRUE(connect_and_home_duet(pair));
  const std::string job = "G21 G91\nM3 S1000\nG1 X20 F3000\nX10\nX-10\nG1 X-20\nM5\nG90\n";
  const Vec3 start = pair.sim().position;
  ASSERT_TRUE(pair.start_job(job));
  ASSERT_TRUE(pair.run_until([&] { return pair.has_event<event::JobEnded>(); }, 60000, "the job's end"));
  EXPECT_TRUE(pair.events_of<event::JobEnded>().front().completed) << pair.report();
  EXPECT_EQ(pair.duet()->board().last_file_name, "0:/gcodes/vemro.gcode");
  EXPECT_NEAR(pair.sim().position[0], start[0], 0.01);
  ASSERT_TRUE(pair.wait_idle());

  // A long file, stopped while it runs: the board halts, then comes back.
  ASSERT_TRUE(pair.start_job(slow_file()));
  ASSERT_TRUE(pair.run_until([&] { return pair.duet()->board().job_path.has_value(); }, 30000, "the file running"));
  pair.run_until([] { return false; }, 500);
  ASSERT_EQ(pair.status().accessories.spindle, 1);
  pair.machine().emergency_stop();
  ASSERT_TRUE(pair.run_until([&] { return pair.has_event<event::Alarm>(); }, 10000, "the alarm"));
  EXPECT_EQ(pair.events_of<event::Alarm>().front().code, 63);
  // The board's M112 stops the spindle: it is not shown turning until the
  // board is back.
  EXPECT_EQ(pair.sim().spindle_speed(), 0);
  EXPECT_EQ(pair.status().accessories.spindle, 0) << pair.report();
  EXPECT_EQ(pair.status().spindle_speed, 0);
  EXPECT_FALSE(pair.duet()->board().job_path);
  EXPECT_EQ(pair.duet()->board().last_file_name, "0:/gcodes/vemro.gcode");
  // The board restarts, the translator logs in again and greets.
  ASSERT_TRUE(pair.run_until([&] { return pair.events_of<event::ControllerGreeted>().size() >= 2; }, 20000,
                             "the greeting after the restart"));
  ASSERT_TRUE(pair.wait_idle(20000));
  ASSERT_TRUE(pair.machine().jog_step({1, 0, 0, 800}));
  ASSERT_TRUE(pair.wait_idle());
}

// Machine zones wait for homing on a Duet board not homed yet. Duet does
// not report $22: the refusal said the machine had no homing ($22=0) and
// told the user to make the zones project zones or turn them off, where
// homing is what brings them back (a board restarted by a STOP, in the
// random days).
TEST(DuetDriver, AJogWithMachineZonesBeforeHomingAsksForHoming) {
  auto profile = profiles::DeviceProfile::for_firmware(profiles::Firmware::duet_rrf);
  profiles::KeepOutZone clamp;
  clamp.name = "Clamp";
  clamp.shape = profiles::ZoneShape{profiles::ZoneShape::Rect{-160, -160, 10, 10}};
  profile.keep_out = {clamp};
  DriverPair pair(profile);
  ASSERT_TRUE(pair.connect(10000));
  ASSERT_TRUE(pair.wait_idle(20000));
  ASSERT_FALSE(pair.machine().homed());
  const Vec3 before = pair.sim().position;
  EXPECT_EQ(refusal_text(pair.machine().jog_step({1, 0, 0, 800})),
            "Machine zones cannot be checked (Clamp): no homing, the machine coordinates cannot be trusted. Home the "
            "machine, or turn these zones off.");
  pair.run_until([] { return false; }, 500);
  EXPECT_EQ(pair.sim().position, before);
  // Homed, the zones are checked and the jog goes.
  ASSERT_TRUE(pair.machine().home(std::nullopt));
  ASSERT_TRUE(pair.wait_idle(20000));
  const Vec3 homed = pair.sim().position;
  ASSERT_TRUE(pair.machine().jog_step({1, 0, 0, 800}));
  ASSERT_TRUE(pair.wait_idle());
  EXPECT_NEAR(pair.sim().position[0], homed[0] + 1, 0.01) << pair.report();
}

// The largest job the hub queues, of coordinate-only lines: the board's
// file, each line with its motion word, is larger still. It reaches the
// board whole and runs there; none of its lines goes as a console line.
TEST(DuetDriver, TheLargestJobReachesTheBoardWhole) {
  DriverPair pair(profiles::Firmware::duet_rrf);
  ASSERT_TRUE(connect_and_home_duet(pair));
  // Long lines keep the count of lines, and the test's cost, down.
  constexpr std::string_view kLine =
      "X-100.125000000000000000000000000000000000 Y-50.2500000000000000000000000000000000000000 "
      "Z-0.500000000000000000000000000000\n";
  std::string job = "M3 S10000\nG1 F1000\n";
  job.reserve(bridge::StreamSplitter::kLargestJob);
  std::size_t lines = 0;
  for (; job.size() + kLine.size() < bridge::StreamSplitter::kLargestJob; ++lines) job += kLine;
  job.resize(bridge::StreamSplitter::kLargestJob - 1, ' ');
  job += '\n';
  const std::size_t sent_before = pair.lines_sent();

  ASSERT_TRUE(pair.start_job(job));
  ASSERT_TRUE(pair.run_until([&] { return pair.duet()->board().job_path.has_value(); }, 60000, "the file running"));
  const auto& files = pair.duet()->board().files;
  ASSERT_TRUE(files.contains("0:/gcodes/vemro.gcode"));
  const std::string& file = files.at("0:/gcodes/vemro.gcode");
  EXPECT_GT(file.size(), bridge::StreamSplitter::kLargestJob);
  EXPECT_EQ(file.size(), job.size() + lines * std::string_view("G1 ").size());
  EXPECT_TRUE(file.starts_with("M3 S10000\nG1 F1000\nG1 X-100.125")) << file.substr(0, 100);
  // Two first lines, a blank last one and the empty piece after it.
  EXPECT_EQ(pair.duet()->board().job_lines.size(), lines + 4);
  EXPECT_TRUE(pair.machine().job()) << pair.report();
  EXPECT_FALSE(pair.has_event<event::JobEnded>()) << pair.report();
  EXPECT_EQ(pair.lines_sent(), sent_before) << pair.report();
  EXPECT_LE(pair.duet()->bridge().queued(), 1u);  // no job line turned into a console command
}

// A file larger than the board's translator takes is refused before
// anything goes out, and the confirmation stays unused.
TEST(DuetDriver, AFileTooLargeForTheTranslatorIsRefusedBeforeAnythingGoes) {
  DriverPair pair(profiles::Firmware::duet_rrf);
  ASSERT_TRUE(connect_and_home_duet(pair));
  machine::BoardFileTools small = bridge::board_file_tools();
  small.max_content = 1024 * 1024;
  pair.machine().set_board_file_tools(small);
  std::string job = "M3 S10000\nG1 F1000\n";
  while (job.size() < 1024 * 1024) job += "X-10 Y-10\nX-20 Y-20\n";

  const auto prompt = pair.machine().ask_confirmation(machine::ConfirmAction::StartJob);
  const auto refused = pair.machine().start_job(job, prompt.token, machine::ConfirmAction::StartJob, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "job too large for the board: 1.3 MiB once the motion is written on every line, 1 MiB at most; split it "
            "into several jobs");
  pair.run_until([] { return false; }, 200);
  EXPECT_FALSE(pair.machine().job());
  EXPECT_TRUE(pair.duet()->board().files.empty());
  EXPECT_FALSE(pair.has_event<event::JobStarted>());

  pair.machine().set_board_file_tools(bridge::board_file_tools());
  EXPECT_TRUE(pair.machine().start_job(job, prompt.token, machine::ConfirmAction::StartJob, {}));
}

// A pause asked right after the start, while the file is still on its way
// to the board (behind a console line not answered yet), holds the file as
// soon as the board runs it; resumed before then, the hold never goes. It
// was refused ("the Duet board can only hold a file it runs (M25)"), in 33
// of 50 random days.
TEST(DuetDriver, HoldsAFileOnceTheBoardRunsIt) {
  for (const bool resumed_at_once : {false, true}) {
    SCOPED_TRACE(resumed_at_once ? "resumed before the file runs" : "held");
    DriverPair pair(profiles::Firmware::duet_rrf);
    ASSERT_TRUE(connect_and_home_duet(pair));
    ASSERT_TRUE(pair.machine().send_command("G90"));
    ASSERT_TRUE(pair.start_job(slow_file()));
    ASSERT_FALSE(pair.machine().in_flight().empty());  // the file waits for the G90's answer
    ASSERT_FALSE(pair.machine().job()->board_file_started);
    ASSERT_TRUE(pair.machine().pause_job(machine::PauseMode::Hold)) << pair.report();
    EXPECT_FALSE(pair.duet()->board().job_path);
    if (resumed_at_once) {
      ASSERT_TRUE(pair.resume_job());
      ASSERT_TRUE(pair.run_until([&] { return pair.duet()->board().job_next_line > 10; }, 30000, "the file read on"));
      pair.run_until([] { return false; }, 1000);
      EXPECT_FALSE(pair.duet()->board().paused || pair.duet()->board().pausing) << pair.report();
      EXPECT_TRUE(pair.machine().job()->in<machine::phase::Streaming>());
      continue;
    }
    ASSERT_TRUE(pair.run_until([&] { return pair.has_event<event::JobPaused>(); }, 30000, "the job paused"))
        << pair.report();
    EXPECT_TRUE(pair.duet()->board().paused);
    const Vec3 held_at = pair.sim().position;
    pair.run_until([] { return false; }, 1000);
    EXPECT_EQ(pair.sim().position, held_at);
    ASSERT_TRUE(pair.resume_job());
    ASSERT_TRUE(pair.run_until([&] { return pair.sim().position != held_at; }, 5000, "the file running again"));
  }
}

// A reset drops the board's file: while the board restarts and once it is
// back there is nothing to hold, and a pause is refused rather than
// answered for nothing. The report from before the reset still named the
// file, and a pause then was accepted and sent nowhere.
TEST(DuetDriver, AfterAResetDuringAFileAPauseIsRefused) {
  DriverPair pair(profiles::Firmware::duet_rrf);
  ASSERT_TRUE(connect_and_home_duet(pair));
  ASSERT_TRUE(board_runs_slow_file(pair));
  pair.run_until([] { return false; }, 500);
  ASSERT_TRUE(pair.machine().reset_controller());
  EXPECT_FALSE(pair.machine().pause_job(machine::PauseMode::Hold)) << pair.report();
  ASSERT_TRUE(pair.run_until([&] { return pair.events_of<event::ControllerGreeted>().size() >= 2; }, 20000,
                             "the greeting after the restart"));
  EXPECT_FALSE(pair.machine().pause_job(machine::PauseMode::Hold)) << pair.report();
  ASSERT_TRUE(pair.wait_idle(20000));
  EXPECT_FALSE(pair.machine().pause_job(machine::PauseMode::Hold)) << pair.report();
  EXPECT_FALSE(pair.machine().job());
}

// A file that has ended leaves nothing to hold, before the board's next
// report too: the pause is refused rather than answered for nothing. The
// last report from while the file ran still named it, and the pause was
// accepted and its hold sent nowhere.
TEST(DuetDriver, OnceTheFileHasEndedAPauseIsRefused) {
  DriverPair pair(profiles::Firmware::duet_rrf);
  ASSERT_TRUE(connect_and_home_duet(pair));
  ASSERT_TRUE(pair.start_job("G21 G91\nM3 S1000\nG1 X3 F900\nG1 X-3\nM5\nG90\n"));
  ASSERT_TRUE(pair.run_until([&] { return pair.has_event<event::JobEnded>(); }, 30000, "the job's end"));
  const auto paused = pair.machine().pause_job(machine::PauseMode::Hold);
  ASSERT_FALSE(paused) << pair.report();
  EXPECT_EQ(paused.error().text(), "the Duet board can only hold a file it runs (M25): stop any other move with STOP");
}

// A zero that waits behind a slower line leaves the work Z unknown until
// it is reported: a probe asked meanwhile is refused, and once the zero is
// reported it touches the stock. The probe had been written from the work
// Z of before the zero, and on this board searched upwards into the Z
// switch.
TEST(DuetDriver, AProbeRightAfterAZeroWaitsForTheNewWorkZ) {
  DriverPair pair(profiles::Firmware::duet_rrf);
  ASSERT_TRUE(connect_and_home_duet(pair));
  ASSERT_TRUE(pair.machine().jog_step({0, 0, -10, 800}));
  ASSERT_TRUE(pair.wait_idle());
  ASSERT_TRUE(pair.machine().send_command("G4 P0.5"));
  ASSERT_TRUE(pair.machine().set_work_zero_axes(false, false, true, machine::kActiveWorkSystem));
  machine::ProbeRequest probe;
  probe.travel = 60;
  probe.feed = 300;
  const auto early = pair.machine().probe_z(probe);
  ASSERT_FALSE(early) << pair.report();
  EXPECT_EQ(early.error().text(), "work coordinates unknown: wait for the machine to respond");
  ASSERT_TRUE(pair.wait_idle());
  ASSERT_TRUE(pair.run_until([&] { return !pair.machine().offsets_changed(); }, 10000, "the new work offset reported"));
  EXPECT_TRUE(probes_the_stock(pair));
}

// A probe asked as soon as a new work zero is answered touches off from
// that zero, wherever the zero falls in the translator's poll cycle. The
// "move" answer the translator held when the zero was done had often been
// asked before it, and the reports made from it carried the old offset:
// the hub took the first of them as the new one, and the probe, written
// from the old work Z, aimed 8 mm too low (Z-68 for a 60 mm search).
TEST(DuetDriver, AProbeRightAfterAZeroTouchesOffFromThatZero) {
  // The zero goes at each point of the translator's poll cycle.
  for (int wait = 0; wait < 25; wait += 2) {
    SCOPED_TRACE(fmt::format("zero sent {} ms into the poll cycle", wait * 10));
    DriverPair pair(profiles::Firmware::duet_rrf);
    ASSERT_TRUE(connect_and_home_duet(pair));
    ASSERT_TRUE(pair.machine().jog_step({0, 0, -10, 800}));
    ASSERT_TRUE(pair.wait_idle());
    ASSERT_TRUE(pair.machine().set_work_zero_axes(false, false, true, machine::kActiveWorkSystem));
    ASSERT_TRUE(pair.wait_idle());
    ASSERT_TRUE(pair.run_until([&] { return !pair.machine().offsets_changed(); }, 10000, "the work offset reported"));
    ASSERT_TRUE(pair.machine().jog_step({0, 0, -8, 800}));
    ASSERT_TRUE(pair.wait_idle());
    for (int turn = 0; turn < wait; ++turn) pair.step();
    ASSERT_TRUE(pair.machine().set_work_zero_axes(false, false, true, machine::kActiveWorkSystem));
    machine::ProbeRequest probe;
    probe.travel = 60;
    probe.feed = 300;
    probe.retract = 2;
    const auto started = probe_once_offset_read(pair, probe, 5000);
    ASSERT_TRUE(started) << started.error().text();
    ASSERT_TRUE(pair.run_until([&] { return pair.has_event<event::ProbeResult>(); }, 60000, "the probe result"));
    const auto result = pair.events_of<event::ProbeResult>().front();
    EXPECT_TRUE(result.success) << pair.report();
    EXPECT_NEAR(result.position[2], pair.sim().setup.stock_top, 0.01) << pair.report();
    EXPECT_TRUE(pair.events_of<event::Error>().empty()) << pair.report();
    EXPECT_TRUE(pair.events_of<event::Alarm>().empty()) << pair.report();
    std::vector<std::string> probes;
    for (const machine::Notice& notice : pair.notices()) {
      if (notice.text.find("G38.2") != std::string::npos) probes.push_back(notice.text);
    }
    ASSERT_FALSE(probes.empty()) << pair.report();
    EXPECT_EQ(probes.front(), "G21 G90 G94 G38.2 Z-60 F300");
  }
}

// A Duet board holds only a file it runs, and drops a move it has taken
// only by its emergency stop: a jog cancel stops the jog so, and a hold
// during the jog is refused rather than accepted and ignored.
TEST(DuetDriver, AJogCancelStopsTheBoardAndAHoldItCannotCarryOutIsRefused) {
  DriverPair pair(profiles::Firmware::duet_rrf);
  ASSERT_TRUE(connect_and_home_duet(pair));
  const double start_x = pair.sim().position[0];
  ASSERT_TRUE(pair.machine().jog_step({100, 0, 0, 300}));
  ASSERT_TRUE(pair.run_until([&] { return pair.sim().position[0] > start_x + 1; }, 10000, "the jog moving"));

  const auto refusal = [](const std::expected<void, machine::CommandError>& answer) {
    return answer ? std::string("accepted") : answer.error().text();
  };
  EXPECT_EQ(refusal(pair.machine().send_command("!")),
            "the Duet board can only hold a file it runs (M25): stop any other move with STOP");
  EXPECT_EQ(refusal(pair.machine().pause_job(machine::PauseMode::Hold)),
            "the Duet board can only hold a file it runs (M25): stop any other move with STOP");
  {
    const vemro::testing::LanguageScope french("fr");
    EXPECT_EQ(refusal(pair.machine().send_command("!")),
              "la carte Duet ne suspend qu'un fichier qu'elle usine (M25) : arrêtez un autre mouvement par ARRÊT");
  }

  pair.machine().cancel_jog();
  ASSERT_TRUE(pair.run_until([&] { return pair.has_event<event::Alarm>(); }, 2000, "the alarm"));
  EXPECT_EQ(pair.events_of<event::Alarm>().front().code, 63);
  const double stopped_x = pair.sim().position[0];
  EXPECT_LT(stopped_x, start_x + 50);
  // The board restarts, the translator logs in again and greets; the jog
  // does not go on.
  ASSERT_TRUE(pair.run_until([&] { return pair.events_of<event::ControllerGreeted>().size() >= 2; }, 20000,
                             "the greeting after the restart"));
  ASSERT_TRUE(pair.wait_idle(20000));
  EXPECT_EQ(pair.sim().position[0], stopped_x);
}

// A Duet board holds only a file it runs: a cancel of any other move (a
// probe, a console move) ends it at once by the board's emergency stop and
// restart, as a jog cancel does, and does not wait for a hold the board
// never makes: the move went on for the 10 s of that wait before the reset
// was forced.
TEST(DuetDriver, ACancelStopsAProbeOrAConsoleMoveAtOnce) {
  struct Case {
    const char* name;
    std::function<std::expected<void, machine::CommandError>(machine::Machine&)> start;
    std::size_t axis;
  };
  // At 120 mm/min, 20 mm in 10 s; the stock lies deeper under the probe,
  // the end of the X travel farther.
  const Case kCases[] = {
      {"probe",
       [](machine::Machine& m) {
         machine::ProbeRequest probe;
         probe.travel = 40;
         probe.feed = 120;
         probe.retract = 2;
         return m.probe_z(probe);
       },
       2},
      {"console move", [](machine::Machine& m) { return m.send_command("G21 G91 G1 X100 F120"); }, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    DriverPair pair(profiles::Firmware::duet_rrf);
    ASSERT_TRUE(connect_and_home_duet(pair));
    const double start = pair.sim().position[c.axis];
    ASSERT_TRUE(c.start(pair.machine()));
    ASSERT_TRUE(
        pair.run_until([&] { return std::abs(pair.sim().position[c.axis] - start) > 1; }, 10000, "the move going"));
    const double cancelled_at = pair.sim().position[c.axis];
    ASSERT_TRUE(pair.machine().stop_motion());
    ASSERT_TRUE(pair.run_until([&] { return pair.has_event<event::Alarm>(); }, 1000, "the emergency stop"));
    EXPECT_EQ(pair.events_of<event::Alarm>().front().code, 63);
    // The board restarts, the translator logs in again and greets; the move
    // does not go on.
    ASSERT_TRUE(pair.run_until([&] { return pair.events_of<event::ControllerGreeted>().size() >= 2; }, 20000,
                               "the greeting after the restart"));
    ASSERT_TRUE(pair.wait_idle(20000));
    EXPECT_NEAR(pair.sim().position[c.axis], cancelled_at, 0.5);
    EXPECT_FALSE(pair.machine().probing_under_way());
  }
}

// A job started as soon as the driver takes it after a Z probe that sets
// the work zero: the zero reaches the board, and is applied, before the
// file starts, so the job cuts from the touched stock. The file went to the
// board ahead of the zero, which then reached a board running the file.
TEST(DuetDriver, AJobStartedRightAfterAProbeRunsOnTheProbesZero) {
  DriverPair pair(profiles::Firmware::duet_rrf);
  ASSERT_TRUE(connect_and_home_duet(pair));
  machine::ProbeRequest probe;
  probe.travel = 60;
  probe.feed = 300;
  probe.retract = 2;
  probe.thickness = 0;
  probe.zero_work_system = 0;
  ASSERT_TRUE(pair.machine().probe_z(probe));
  const std::string job = "G21 G90\nM3 S1000\nG1 Z-1 F600\nG91 G1 X10\nG90 G1 Z5\nM5\n";
  std::optional<std::string> last_refusal;  // none: taken at the first try
  const auto started = [&] {
    const auto prompt = pair.machine().ask_confirmation(machine::ConfirmAction::StartJob);
    const auto answer = pair.machine().start_job(job, prompt.token, machine::ConfirmAction::StartJob, {});
    if (!answer) last_refusal = answer.error().text();
    return answer.has_value();
  };
  ASSERT_TRUE(pair.run_until(started, 60000, "a start taken")) << last_refusal.value_or("");
  ASSERT_TRUE(pair.run_until([&] { return pair.duet()->board().job_path.has_value(); }, 30000, "the file running"));
  ASSERT_TRUE(pair.has_event<event::ProbeResult>());
  const auto contact = pair.events_of<event::ProbeResult>().front();
  ASSERT_TRUE(contact.success);
  const CncSim& sim = pair.sim();
  EXPECT_NEAR(sim.wcs_offsets[sim.wcs][2] + sim.g92[2] + sim.tlo, contact.position[2], 1e-6) << pair.report();
  ASSERT_TRUE(pair.run_until([&] { return pair.has_event<event::JobEnded>(); }, 60000, "the end of the job"));
  EXPECT_TRUE(pair.events_of<event::JobEnded>().front().completed) << pair.report();
  EXPECT_NEAR(pair.sim().position[2], contact.position[2] + 5, 1e-6);
}

// A file paused and resumed three times, the resume 3 s, 1 s and 0.3 s
// after the hold: each pause holds the board, and each resumed job runs
// ("running") while the board moves. The job had stayed "pausing" after a
// resume, and the next pause was refused or not held.
TEST(DuetDriver, AFilePausedAndResumedThreeTimesHoldsEachTimeAndRunsAfterEachResume) {
  DriverPair pair(profiles::Firmware::duet_rrf);
  ASSERT_TRUE(connect_and_home_duet(pair));
  ASSERT_TRUE(board_runs_slow_file(pair));
  const auto streaming = [&] {
    return pair.machine().job() && std::holds_alternative<machine::phase::Streaming>(pair.machine().job()->phase);
  };
  std::size_t pauses = 0;
  for (const std::uint64_t held_ms : {3000, 1000, 300}) {
    SCOPED_TRACE(held_ms);
    pair.run_until([] { return false; }, 1000);
    ASSERT_TRUE(streaming()) << pair.report();
    const auto paused = pair.machine().pause_job(machine::PauseMode::Hold);
    ASSERT_TRUE(paused) << paused.error().text();
    ++pauses;
    ASSERT_TRUE(pair.run_until([&] { return pair.events_of<event::JobPaused>().size() == pauses; }, 10000,
                               "the pause confirmed"));
    ASSERT_TRUE(pair.duet()->board().paused);
    const Vec3 held_at = pair.sim().position;
    pair.run_until([] { return false; }, held_ms);
    EXPECT_EQ(pair.sim().position, held_at);

    // A status report asked with the resume, before the board has been
    // polled again: the board no longer holds the file.
    ASSERT_TRUE(pair.resume_job());
    ASSERT_TRUE(pair.machine().send_command("?"));
    ASSERT_TRUE(pair.run_until([&] { return pair.sim().position != held_at; }, 10000, "the board moving again"));
    ASSERT_TRUE(pair.run_until([&] { return pair.machine().status().state.kind == machine::GrblState::Run; }, 2000,
                               "the run reported"));
    pair.run_until([] { return false; }, 500);
    EXPECT_TRUE(streaming()) << pair.report();
    EXPECT_FALSE(pair.duet()->board().paused);
  }
  EXPECT_EQ(pair.events_of<event::JobPaused>().size(), 3u);
}

// A file paused 1 s in and resumed right after the pause's answer, before
// the board has been polled holding it: each resume is refused, or the job
// runs again and the board moves. The resume had been answered and then
// dropped by the translator, the board still reported running, and the
// job stayed held for good.
TEST(DuetDriver, AResumeSentRightAfterThePauseRunsTheJobAgain) {
  DriverPair pair(profiles::Firmware::duet_rrf);
  ASSERT_TRUE(connect_and_home_duet(pair));
  std::string squares = "G21 G91\nM3 S1000\nG1 F600\n";
  for (int i = 0; i < 4; ++i) squares += "X40\nY40\nX-40\nY-40\n";
  ASSERT_TRUE(pair.start_job(squares));
  ASSERT_TRUE(pair.run_until([&] { return pair.machine().job() && pair.machine().job()->board_file_started; }, 30000,
                             "the file running"));
  const auto streaming = [&] {
    return pair.machine().job() && std::holds_alternative<machine::phase::Streaming>(pair.machine().job()->phase);
  };
  for (const int turns : {0, 3, 0}) {
    SCOPED_TRACE(fmt::format("resumed {} ms after the pause", turns * DriverPair::kTurnMs));
    pair.run_until([] { return false; }, 1000);
    ASSERT_TRUE(streaming()) << pair.report();
    ASSERT_TRUE(pair.machine().pause_job(machine::PauseMode::Hold));
    for (int turn = 0; turn < turns; ++turn) pair.step();
    if (const auto resumed = pair.resume_job(); !resumed) {
      // Refused: the job is held, and a later resume brings it back.
      ASSERT_TRUE(pair.run_until([&] { return pair.duet()->board().paused; }, 10000, "the board holding the file"));
      pair.run_until([] { return false; }, 500);
      ASSERT_TRUE(pair.resume_job());
    }
    pair.run_until([] { return false; }, 2500);
    const Vec3 at = pair.sim().position;
    pair.run_until([] { return false; }, 500);
    EXPECT_TRUE(streaming()) << pair.report();
    EXPECT_NE(pair.sim().position, at) << pair.report();
    EXPECT_FALSE(pair.duet()->board().paused);
  }
}

// A STOP soon after the resume of a paused file, before the board has been
// polled running it again: the board stops at once. The translator took
// the board for paused, as last polled, and sent the M0 that cancels a
// paused file, which a running board ignores; the machine went on for two
// seconds until a poll showed it running and the emergency stop went. A
// job parked at a tool change resumes with its way back and an M24 line,
// which the translator did not count as a resume: the board ran on to the
// end of the file ("Pause the print before attempting to cancel it").
TEST(DuetDriver, AStopRightAfterAResumeStopsTheBoardAtOnce) {
  for (const bool parked : {false, true}) {
    SCOPED_TRACE(parked ? "resumed from a tool change" : "resumed from a feed hold");
    DriverPair pair(profiles::Firmware::duet_rrf);
    ASSERT_TRUE(connect_and_home_duet(pair));
    if (parked) {
      ASSERT_TRUE(
          pair.start_job("G21 G91\nM3 S10000\nG1 X20 F3000\nG1 X-20\nM5\nT2 M6\nM3 S10000\n"
                         "G1 Y15 F300\nG1 Y-15\nG1 Y15\nM5\nG90\n"));
      ASSERT_TRUE(pair.run_until([&] { return pair.has_event<event::ToolChangePause>(); }, 60000, "the tool change"));
    } else {
      ASSERT_TRUE(board_runs_slow_file(pair));
      pair.run_until([] { return false; }, 1000);
      ASSERT_TRUE(pair.machine().pause_job(machine::PauseMode::Hold));
      ASSERT_TRUE(pair.run_until([&] { return pair.duet()->board().paused; }, 10000, "the board holding the file"));
    }
    pair.run_until([] { return false; }, 1000);
    ASSERT_TRUE(pair.resume_job());
    ASSERT_TRUE(pair.run_until([&] { return !pair.duet()->board().paused; }, 5000, "the board running the file"));
    const Vec3 resumed_at = pair.sim().position;
    pair.run_until([] { return false; }, 50);
    ASSERT_NE(pair.sim().position, resumed_at) << "the file runs again";

    pair.machine().emergency_stop();
    pair.run_until([] { return false; }, 300);
    const Vec3 stopped_at = pair.sim().position;
    pair.run_until([] { return false; }, 1000);
    EXPECT_EQ(pair.sim().position, stopped_at) << pair.report();
    EXPECT_FALSE(pair.duet()->board().job_path);
    EXPECT_EQ(pair.duet()->board().last_file_name, "0:/gcodes/vemro.gcode");
  }
}

// Another client's codes queued behind its dwell, leaving the hub's codes
// `free_bytes` of the board's command buffer (each code "G4 P1" and a
// comment, a line of 50 bytes at most).
void fill_the_command_buffer(DriverPair& pair, std::size_t free_bytes, int dwell_s) {
  ASSERT_TRUE(pair.duet_client(fmt::format("/rr_gcode?gcode=G4%20S{}", dwell_s)));
  std::size_t left = pair.duet()->board().command_buffer_free();
  while (left > free_bytes) {
    const std::size_t need = left - free_bytes;
    const std::size_t line = need <= 50 ? need : need - 50 < 8 ? need / 2 : 50;
    ASSERT_GE(line, 7u);
    const std::string code = "G4 P1 ;" + std::string(line - 8, 'x');
    ASSERT_EQ(pair.duet_client("/rr_gcode?gcode=" + net::http::percent_encode(code))->body,
              fmt::format("{{\"buff\":{}}}", left - line));
    left -= line;
  }
}

// A STOP reaches a board whose command buffer another client fills: its
// M112 goes alone, which fits in the last 5 bytes, and the board halts at
// once, nothing moving after; with no room even for it, the STOP goes
// again until the board takes it, and no alarm is shown before. The hub's
// "M112\nM999" did not fit, was refused with {"err":1} and taken for sent:
// the alarm was shown while the board ran on.
TEST(DuetDriver, AStopReachesABoardWhoseCommandBufferAnotherClientFills) {
  // A job running, 5 bytes left.
  {
    DriverPair pair(profiles::Firmware::duet_rrf);
    ASSERT_TRUE(connect_and_home_duet(pair));
    ASSERT_TRUE(board_runs_slow_file(pair));
    pair.run_until([] { return false; }, 500);
    fill_the_command_buffer(pair, 5, 30);
    const std::uint64_t stopped_at = pair.now();
    pair.machine().emergency_stop();
    ASSERT_TRUE(pair.run_until([&] { return pair.duet()->board().halted || pair.duet()->board().restart_ms > 0; },
                               2000, "the board halted"));
    EXPECT_LE(pair.now() - stopped_at, 2000u);
    const Vec3 halted_at = pair.sim().position;
    ASSERT_TRUE(pair.run_until([&] { return pair.has_event<event::Alarm>(); }, 2000, "the alarm"));
    pair.run_until([] { return false; }, 3000);
    EXPECT_EQ(pair.sim().position, halted_at) << pair.report();
    EXPECT_FALSE(pair.duet()->board().job_path);
  }
  // No room at all, a jog under way and the other client's dwell of 3 s
  // behind it: no alarm while the board runs them, and the halt once the
  // dwell and the codes behind it are done.
  {
    DriverPair pair(profiles::Firmware::duet_rrf);
    ASSERT_TRUE(connect_and_home_duet(pair));
    const double start_x = pair.sim().position[0];
    ASSERT_TRUE(pair.machine().jog_step({20, 0, 0, 600}));
    ASSERT_TRUE(pair.run_until([&] { return pair.sim().position[0] > start_x + 1; }, 10000, "the jog moving"));
    fill_the_command_buffer(pair, 0, 3);
    pair.machine().emergency_stop();
    pair.run_until([] { return false; }, 1000);
    EXPECT_FALSE(pair.duet()->board().halted);
    EXPECT_FALSE(pair.has_event<event::Alarm>()) << pair.report();
    EXPECT_TRUE(pair.has_notice(
        "STOP on its way: the Duet board has not taken it yet (its command buffer full, or out of reach); it is sent "
        "again until it does, and the machine may still move until then"))
        << pair.report();
    EXPECT_TRUE(pair.machine().stop_on_its_way());
    ASSERT_TRUE(pair.run_until([&] { return pair.has_event<event::Alarm>(); }, 8000, "the alarm"));
    EXPECT_FALSE(pair.machine().stop_on_its_way());
    EXPECT_TRUE(pair.duet()->board().halted || pair.duet()->board().restart_ms > 0);
    EXPECT_NEAR(pair.sim().position[0], start_x + 20, 0.01);  // the jog the board had taken, whole
  }
}

// A jog while another client's codes fill the board's command buffer is
// refused once it has found no room for 2 s, and never moves the machine,
// during the other client's dwell or after it. It had been answered as
// sent, though the board had dropped it.
TEST(DuetDriver, AJogThatFindsNoRoomOnTheBoardIsRefused) {
  DriverPair pair(profiles::Firmware::duet_rrf);
  ASSERT_TRUE(connect_and_home_duet(pair));
  const Vec3 start = pair.sim().position;
  fill_the_command_buffer(pair, 0, 5);
  ASSERT_TRUE(pair.machine().jog_step({10, 0, 0, 3000}));
  ASSERT_TRUE(pair.run_until([&] { return pair.has_event<event::Error>(); }, 4000, "the refusal"));
  EXPECT_EQ(pair.events_of<event::Error>().front().text,
            "the Duet board's command buffer is full: nothing went within 2 s (another client's commands fill it)");
  pair.run_until([] { return false; }, 8000);
  EXPECT_EQ(pair.sim().position, start) << pair.report();
  ASSERT_TRUE(pair.wait_idle());
  // With room again, the next jog goes.
  ASSERT_TRUE(pair.machine().jog_step({10, 0, 0, 3000}));
  ASSERT_TRUE(pair.wait_idle());
  EXPECT_NEAR(pair.sim().position[0], start[0] + 10, 0.01);
}

// A second session on the board (its web page, which fetches no reply
// while the hub's lines run) keeps the reply text the board shares: a
// line's error stays there, and the lines after it, which the board ran,
// are answered "ok", not failed with that error, nor is it shown again.
TEST(DuetDriver, AnotherSessionOnTheBoardMakesNoLineOfOursLookFailed) {
  DriverPair pair(profiles::Firmware::duet_rrf);
  ASSERT_TRUE(connect_and_home_duet(pair));
  ASSERT_NE(pair.duet_client("/rr_connect?password=")->body.find("\"err\":0"), std::string::npos);
  ASSERT_TRUE(pair.machine().send_command("M226"));
  ASSERT_TRUE(pair.run_until([&] { return pair.has_event<event::Error>(); }, 5000, "the M226's error"));
  ASSERT_TRUE(pair.machine().send_command("G91"));
  ASSERT_TRUE(pair.machine().send_command("G21"));
  ASSERT_TRUE(pair.machine().send_command("G90"));
  ASSERT_TRUE(pair.run_until([&] { return pair.machine().pending().empty() && pair.machine().in_flight().empty(); },
                             5000, "the lines answered"));
  pair.run_until([] { return false; }, 500);
  EXPECT_EQ(pair.events_of<event::Error>().size(), 1u) << pair.report();
  for (const auto& message : pair.events_of<event::ControllerMessage>()) {
    EXPECT_EQ(message.text.find("M226"), std::string::npos) << "shown again: " << message.text;
  }
  EXPECT_TRUE(pair.sim().absolute);
  ASSERT_TRUE(pair.duet_client("/rr_model?key=state"));  // the page is still open
  EXPECT_EQ(pair.duet()->board().sessions.size(), 2u);
}

// A file the board gives up (its move hits a limit switch) ends the job
// with the board's own words as the cause, not an unknown one.
TEST(DuetDriver, AFileTheBoardGivesUpEndsTheJobWithTheBoardsWords) {
  DriverPair pair(profiles::Firmware::duet_rrf);
  ASSERT_TRUE(pair.connect(10000));
  ASSERT_TRUE(pair.wait_idle());
  ASSERT_TRUE(pair.start_job("G21 G91\nG1 X-5000 F3000\n"));
  ASSERT_TRUE(pair.run_until([&] { return pair.has_event<event::JobEnded>(); }, 60000, "the end of the job"));
  EXPECT_FALSE(pair.events_of<event::JobEnded>().front().completed);
  const auto errors = pair.events_of<event::Error>();
  ASSERT_EQ(errors.size(), 1u) << pair.report();
  EXPECT_EQ(errors.front().text, "the board abandoned the file: endstop hit, move aborted");
  EXPECT_TRUE(errors.front().board_abandoned_job);
}

// A job paused, resumed, then aborted part-way is interrupted with the
// lines it cut, never finished with all of them. The translator read the
// end from flags that no RepRapFirmware sends.
TEST(DuetDriver, AJobAbortedPartWayIsInterrupted) {
  DriverPair pair(profiles::Firmware::duet_rrf);
  ASSERT_TRUE(connect_and_home_duet(pair));
  std::string job = "G21 G91\nM3 S1000\n";
  for (int i = 0; i < 153; ++i) job += i % 2 == 0 ? "G1 X20 F600\n" : "G1 X-20\n";
  job += "M5\nG90\n";
  ASSERT_TRUE(pair.start_job(job));
  const std::uint64_t lines = pair.machine().job()->program->line_count();
  ASSERT_EQ(lines, 157u);
  ASSERT_TRUE(pair.run_until([&] { return pair.duet()->board().job_next_line > 20; }, 60000, "the file under way"));
  ASSERT_TRUE(pair.machine().pause_job(machine::PauseMode::Hold));
  ASSERT_TRUE(pair.run_until([&] { return pair.duet()->board().paused; }, 10000, "the board holding the file"));
  pair.run_until([] { return false; }, 1000);
  ASSERT_TRUE(pair.resume_job());
  ASSERT_TRUE(pair.run_until([&] { return !pair.duet()->board().paused; }, 5000, "the board running again"));
  pair.run_until([] { return false; }, 2000);
  pair.machine().abort_job();
  ASSERT_TRUE(pair.run_until([&] { return pair.has_event<event::JobEnded>(); }, 30000, "the job's end"));
  EXPECT_FALSE(pair.events_of<event::JobEnded>().front().completed) << pair.report();
  ASSERT_TRUE(pair.job_progress());
  EXPECT_LT(pair.job_progress()->acked, lines);
  EXPECT_FALSE(pair.duet()->board().job_path);
}

// The board reads its file ahead of the tool, by the moves its queue holds:
// the lines a job counts carried out are those passed where the board was
// last seen paused (exactly the lines before the first move not made),
// never how far it has read. Stopped part-way, the journal counted every
// line read, some 16 more than were cut.
TEST(DuetDriver, TheLinesCountedDoneAreThoseTheBoardHadCarriedOut) {
  DriverPair pair(profiles::Firmware::duet_rrf);
  ASSERT_TRUE(connect_and_home_duet(pair));
  std::string job = "G21 G91\nM3 S1000\n";
  for (int i = 0; i < 120; ++i) job += i % 2 == 0 ? "G1 X2 F600\n" : "G1 X-2\n";
  ASSERT_TRUE(pair.start_job(job));
  const auto& board = pair.duet()->board();
  // The line of the move being made, counted from 1, as the board numbers
  // the lines it hands its motion.
  const auto line_being_made = [&] {
    return pair.sim().planner.empty() ? std::uint64_t{0} : std::uint64_t{pair.sim().planner.front().line_number};
  };
  ASSERT_TRUE(pair.run_until([&] { return line_being_made() > 20; }, 60000, "the file under way"));
  ASSERT_TRUE(pair.machine().pause_job(machine::PauseMode::Hold));
  ASSERT_TRUE(pair.run_until([&] { return pair.has_event<event::JobPaused>(); }, 10000, "the job paused"));
  ASSERT_TRUE(board.paused);
  const std::uint64_t paused_at = line_being_made();
  ASSERT_GT(paused_at, 20u);
  EXPECT_EQ(pair.machine().job()->lines_done(), paused_at - 1) << pair.report();
  EXPECT_GT(pair.machine().job()->acked_lines, paused_at + 5);  // how far the board has read

  ASSERT_TRUE(pair.resume_job());
  ASSERT_TRUE(pair.run_until([&] { return line_being_made() > paused_at + 20; }, 60000, "the file under way again"));
  const std::uint64_t cut_short = line_being_made();
  pair.machine().emergency_stop();
  ASSERT_TRUE(pair.run_until([&] { return pair.has_event<event::JobEnded>(); }, 30000, "the job's end"));
  EXPECT_FALSE(pair.events_of<event::JobEnded>().front().completed);
  EXPECT_EQ(pair.job_progress()->done, paused_at - 1) << pair.report();
  EXPECT_GT(pair.job_progress()->acked, cut_short);
}

// A GRBL program's stop (M0) and manual tool change (T2 M6) reach the board
// as its in-file pause: the job parks there, spindle off, and goes on to
// its end once resumed, which only then completes it. The board took
// M0 for the end of the file (the second cut never made, the job finished),
// and "T2 M6" for an error that abandoned it.
TEST(DuetDriver, ProgramStopsAndToolChangesWaitForTheOperator) {
  for (const std::string_view stop : {"M0 (turn the stock over)", "T2 M6"}) {
    SCOPED_TRACE(stop);
    DriverPair pair(profiles::Firmware::duet_rrf);
    ASSERT_TRUE(connect_and_home_duet(pair));
    const Vec3 start = pair.sim().position;
    const std::string job = "G21 G91\nM3 S10000\nG1 X20 F3000\nG1 X-20\nM5\n" + std::string(stop) +
                            "\nM3 S10000\nG1 Y15 F3000\nG1 Y-15\nM5\nG90\nM30\n";
    ASSERT_TRUE(pair.start_job(job));
    const std::uint64_t lines = pair.machine().job()->program->line_count();
    const bool tool_change = stop.starts_with('T');
    ASSERT_TRUE(pair.run_until(
        [&] { return tool_change ? pair.has_event<event::ToolChangePause>() : pair.has_event<event::ProgramStopPause>(); },
        60000, "the stop"))
        << pair.report();
    const std::string& file = pair.duet()->board().files.at("0:/gcodes/vemro.gcode");
    EXPECT_NE(file.find("\nM226\n"), std::string::npos) << file;
    EXPECT_EQ(file.find("M30"), std::string::npos) << file;
    EXPECT_EQ(file.find("M0"), std::string::npos) << file;
    EXPECT_TRUE(pair.duet()->board().paused);
    EXPECT_TRUE(pair.machine().job() && pair.machine().job()->in<machine::phase::Paused>());
    EXPECT_NEAR(pair.sim().position[0], start[0], 0.01);
    EXPECT_NEAR(pair.sim().position[1], start[1], 0.01);
    EXPECT_EQ(pair.sim().spindle_speed(), 0);
    EXPECT_FALSE(pair.has_event<event::JobEnded>());
    EXPECT_LT(pair.job_progress()->acked, lines);
    if (tool_change) {
      EXPECT_EQ(pair.events_of<event::ToolChangePause>().front().tool, 2u);
    }

    pair.run_until([] { return false; }, 500);
    ASSERT_TRUE(pair.resume_job());
    ASSERT_TRUE(pair.run_until([&] { return pair.sim().position[1] > start[1] + 5; }, 30000, "the second cut"));
    EXPECT_GT(pair.sim().spindle_speed(), 0);
    ASSERT_TRUE(pair.run_until([&] { return pair.has_event<event::JobEnded>(); }, 60000, "the job's end"));
    // Completed: the journal counts every line.
    EXPECT_TRUE(pair.events_of<event::JobEnded>().front().completed) << pair.report();
    EXPECT_NEAR(pair.sim().position[1], start[1], 0.01);
    EXPECT_TRUE(pair.duet()->board().files.contains("0:/gcodes/vemro.gcode"));
  }
}

}  // namespace
}  // namespace vemro::virt::testing
