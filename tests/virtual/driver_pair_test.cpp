#include "virtual/driver_pair.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "gcode/gcode_text.hpp"
#include "machine/commands_moves.hpp"
#include "profiles/keep_out_zone.hpp"

// The real driver against the simulated GRBL controller: greeting, homing,
// jogging, a long job streamed by character counting, pauses and a
// controlled stop.
namespace vemro::virt::testing {
namespace {

using machine::Axes;
namespace event = machine::event;
namespace phase = machine::phase;

// Where GRBL's default profile (300 x 300 x 50, machine zero front left)
// homes: X and Y at their negative ends, Z at the top, each 1 mm ($27) off
// its switch.
constexpr Axes kHomedCorner{-299, -299, -1};

// Where the jobs put their work zero: off the homed corner, 10 mm down, so
// that nothing they do comes near a switch.
constexpr Axes kToWorkZero{50, 40, -10};
constexpr Axes kWorkZero{-249, -259, -11};

constexpr std::uint64_t kJobMs = 10 * 60 * 1000;

// Connects and homes.
::testing::AssertionResult connect_and_home(DriverPair& pair) {
  if (auto connected = pair.connect(); !connected) return connected;
  if (auto homing = pair.machine().home(std::nullopt); !homing) return refused("homing", homing.error());
  return pair.wait_idle();
}

// Connects, homes, jogs to kWorkZero and makes it the work zero.
::testing::AssertionResult ready_for_jobs(DriverPair& pair) {
  if (auto homed = connect_and_home(pair); !homed) return homed;
  const machine::JogStep jog{kToWorkZero[0], kToWorkZero[1], kToWorkZero[2], 1000};
  if (auto jogged = pair.machine().jog_step(jog); !jogged) return refused("jog", jogged.error());
  if (auto idle = pair.wait_idle(); !idle) return idle;
  if (auto zeroed = pair.machine().set_work_zero({0.0, 0.0, 0.0, machine::kActiveWorkSystem}); !zeroed) {
    return refused("work zero", zeroed.error());
  }
  if (auto idle = pair.wait_idle(); !idle) return idle;
  return pair.run_until([&] { return !pair.machine().offsets_changed(); }, 1000, "the new work offset reported");
}

// A job of exactly `lines` lines: spindle on, 1 mm into the stock, a raster
// of 1.25 mm cuts along X in rows 0.5 mm apart, up, spindle off.
struct RasterJob {
  std::string text;
  Axes end{};  // work position that the last move reaches
};

RasterJob raster_job(std::size_t lines) {
  std::vector<std::string> program = {"G21 G90 G17", "M3 S10000", "G0 Z5", "G0 X0 Y0", "G1 Z-1 F600"};
  constexpr int kCutsPerRow = 80;
  double x = 0;
  double y = 0;
  int along = 0;
  bool forward = true;
  while (program.size() < lines - 2) {
    if (along == kCutsPerRow) {
      y += 0.5;
      along = 0;
      forward = !forward;
    } else {
      x += forward ? 1.25 : -1.25;
      ++along;
    }
    program.push_back("G1 X" + gcode::format_number(x) + " Y" + gcode::format_number(y) + " F1500");
  }
  program.push_back("G0 Z5");
  program.push_back("M5");

  RasterJob job;
  for (const auto& line : program) job.text += line + "\n";
  job.end = {x, y, 5};
  return job;
}

// Runs until the job has ended and a status report read after it shows
// where the machine stopped.
::testing::AssertionResult run_to_end(DriverPair& pair) {
  if (auto ended = pair.run_until([&] { return pair.has_event<event::JobEnded>(); }, kJobMs, "the end of the job");
      !ended) {
    return ended;
  }
  return pair.wait_idle();
}

Axes plus(const Axes& a, const Axes& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }

// The job ended completed with every line answered, never more bytes in the
// controller than it holds, and the tool exactly at the last target.
void expect_job_completed(const DriverPair& pair, const RasterJob& job, std::size_t lines) {
  const auto ended = pair.events_of<event::JobEnded>();
  ASSERT_EQ(ended.size(), 1u) << pair.report();
  EXPECT_TRUE(ended.front().completed);
  EXPECT_EQ(pair.events_of<event::JobStarted>(), std::vector<event::JobStarted>{{lines}});
  EXPECT_TRUE(pair.events_of<event::Error>().empty()) << pair.report();
  EXPECT_TRUE(pair.events_of<event::Alarm>().empty()) << pair.report();

  ASSERT_TRUE(pair.job_progress());
  EXPECT_EQ(pair.job_progress()->lines, lines);
  EXPECT_EQ(pair.job_progress()->sent, lines);
  EXPECT_EQ(pair.job_progress()->acked, lines);
  EXPECT_EQ(pair.lines_sent(), pair.answers());

  EXPECT_FALSE(pair.overflow()) << *pair.overflow();
  EXPECT_LE(pair.max_rx_bytes(), CncSim::kReceiveBufferSize);
  EXPECT_GT(pair.max_lines_in_flight(), 2u) << "character counting keeps several lines in the controller";

  EXPECT_TRUE(near(pair.work_position(), job.end));
  EXPECT_TRUE(near(pair.machine_position(), plus(kWorkZero, job.end)));
  EXPECT_TRUE(near(pair.sim().work_position(), job.end));
}

TEST(DriverPair, GreetingIsRecognisedAndSettingsAreRead) {
  struct Case {
    profiles::Firmware firmware;
    machine::ControllerKind greeted;
    machine::ControllerKind after_queries;
    std::string_view version;
    // Where the controller puts each axis, read from it: the profile's X
    // and Y home towards negative.
    machine::MachineSpace space;
  };
  constexpr machine::MachineSpace kBelowZero = {{{-300, 0}, {-300, 0}, {-50, 0}}};
  const Case cases[] = {
      {profiles::Firmware::grbl, machine::ControllerKind::Grbl, machine::ControllerKind::Grbl, "1.1h.20190825:Vemro",
       kBelowZero},
      // grblHAL tells what it is only in its build information.
      {profiles::Firmware::grbl_hal, machine::ControllerKind::Grbl, machine::ControllerKind::GrblHal,
       "1.1h.20190825:Vemro", kBelowZero},
      // FluidNC as its example configurations have it: X and Y from 0 up.
      {profiles::Firmware::fluid_nc, machine::ControllerKind::FluidNc, machine::ControllerKind::FluidNc,
       "3.7.8 FluidNC v3.7.8", {{{0, 300}, {0, 300}, {-50, 0}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.firmware));
    DriverPair pair(c.firmware);
    ASSERT_TRUE(pair.connect());
    const machine::Machine& m = pair.machine();

    const auto greeted = pair.events_of<event::ControllerGreeted>();
    ASSERT_EQ(greeted.size(), 1u);
    EXPECT_EQ(greeted.front().line, pair.sim().banner);
    EXPECT_EQ(greeted.front().kind, c.greeted);
    EXPECT_EQ(m.controller_kind(), c.after_queries);

    // Every setting, as the controller holds it.
    EXPECT_EQ(m.settings().values().size(), pair.sim().settings.entries().size());
    for (const auto& [number, text] : pair.sim().settings.entries()) {
      EXPECT_EQ(m.settings().value(number), text) << "$" << number;
    }
    EXPECT_EQ(m.settings().travel(), (Axes{300, 300, 50}));
    EXPECT_EQ(m.rx_capacity(), CncSim::kReceiveBufferSize - 1);
    EXPECT_EQ(m.planner_blocks(), pair.sim().setup.planner_size);
    EXPECT_EQ(m.version(), c.version);
    EXPECT_EQ(m.machine_space(), c.space);
    // Homing is on: the controller starts locked.
    EXPECT_EQ(m.status().state.kind, machine::GrblState::Alarm);
    EXPECT_TRUE(pair.events_of<event::Error>().empty()) << pair.report();
  }
}

// A FluidNC machine stays FluidNC once its build information is read (it
// has card files, as every FluidNC profile's simulator does), and its card
// is listed and run with FluidNC's own commands.
TEST(DriverPair, FluidNcStaysFluidNcAfterItsBuildInformation) {
  DriverPair pair(profiles::Firmware::fluid_nc);
  ASSERT_TRUE(connect_and_home(pair));
  machine::Machine& m = pair.machine();
  EXPECT_EQ(m.controller_kind(), machine::ControllerKind::FluidNc);

  ASSERT_TRUE(m.list_sd_files());
  ASSERT_TRUE(pair.run_until([&] { return pair.has_event<event::SdFilesRead>(); }, 1000, "the card's files"));
  ASSERT_EQ(m.sd_files().size(), 2u);
  EXPECT_EQ(m.sd_files()[0].name, "/sd/essai-carte-sd.nc");
  EXPECT_EQ(m.sd_files()[0].size, 136u);

  const auto prompt = m.ask_confirmation(machine::ConfirmAction::StartJob);
  ASSERT_TRUE(m.run_sd_file(m.sd_files()[0].name, prompt.token, machine::ConfirmAction::StartJob));
  ASSERT_TRUE(pair.run_until([&] { return pair.sim().sd_job.has_value(); }, 1000, "the card's job"));
  EXPECT_EQ(pair.sim().sd_job->name, "/essai-carte-sd.nc");
  EXPECT_TRUE(pair.events_of<event::Error>().empty()) << pair.report();
}

TEST(DriverPair, HomingEndsAtTheHomedCorner) {
  DriverPair pair;
  ASSERT_TRUE(connect_and_home(pair));
  const machine::Machine& m = pair.machine();
  EXPECT_TRUE(m.homed());
  EXPECT_EQ(m.axis_homed(), (std::array<bool, 3>{true, true, true}));
  EXPECT_EQ(pair.events_of<event::Homed>().size(), 1u);
  EXPECT_EQ(m.status().state.kind, machine::GrblState::Idle);
  EXPECT_TRUE(near(pair.machine_position(), kHomedCorner));
  // The carriage really is at the corner: the controller's position and
  // where the carriage stands agree again.
  EXPECT_EQ(pair.sim().carriage_offset, (Vec3{0, 0, 0}));
}

// A controller whose X and Y home towards negative and count from 0 up
// there, as each firmware is built or configured so.
struct FromZeroUp {
  const char* name;
  profiles::Firmware firmware;
  std::function<void(SimSetup&)> build;
};

std::vector<FromZeroUp> from_zero_up_boards() {
  return {
      // FluidNC's example configuration: mpos_mm 0, homing towards negative.
      {"FluidNC, mpos_mm 0", profiles::Firmware::fluid_nc, [](SimSetup&) {}},
      {"grblHAL, bit 3 of $22", profiles::Firmware::grbl_hal,
       [](SimSetup& setup) { setup.settings.emplace_back(22, "9"); }},
      {"GRBL with HOMING_FORCE_SET_ORIGIN", profiles::Firmware::grbl,
       [](SimSetup& setup) { setup.grbl.homing_force_set_origin = true; }},
  };
}

DriverPair pair_of(const FromZeroUp& board) {
  const auto profile = profiles::DeviceProfile::for_firmware(board.firmware);
  SimSetup setup = setup_from_profile(profile);
  board.build(setup);
  return DriverPair(machine::MachineOptions::from_profile(profile), std::move(setup),
                    board.firmware == profiles::Firmware::fluid_nc
                        ? std::optional<std::string>(CncSim::kFluidNcBanner)
                        : std::nullopt);
}

std::string refusal_of(const std::expected<void, machine::CommandError>& result) {
  return result ? std::string("taken") : result.error().text();
}

// Homed at machine 0,0,0 with X over [0, 300]: the hub moves inside that
// space and never takes the board below 0, whether by a move to a
// position, a jog step, a continuous jog or a job.
TEST(DriverPair, MovesStayWhereTheControllerPutsTheAxes) {
  for (const FromZeroUp& board : from_zero_up_boards()) {
    SCOPED_TRACE(board.name);
    DriverPair pair = pair_of(board);
    ASSERT_TRUE(connect_and_home(pair));
    machine::Machine& m = pair.machine();
    ASSERT_TRUE(near(pair.machine_position(), {0, 0, 0}));

    const auto inside = m.go_to_position({100.0, std::nullopt, std::nullopt}, true, 3000, 500);
    ASSERT_TRUE(inside) << inside.error().text();
    ASSERT_TRUE(pair.wait_idle());
    EXPECT_NEAR(pair.sim().position[0], 100, 1e-6);

    const auto past_zero = m.go_to_position({-100.0, -50.0, std::nullopt}, true, 3000, 500);
    ASSERT_FALSE(past_zero);
    EXPECT_EQ(past_zero.error().text(),
              "X outside the machine travel: -100 mm in machine coordinates, allowed from 0 to 300");

    // A continuous jog towards X- ends 0.5 mm short of 0.
    ASSERT_TRUE(m.jog_continuous(0, false, 3000));
    ASSERT_TRUE(pair.wait_idle());
    EXPECT_NEAR(pair.sim().position[0], 0.5, 1e-6);
    EXPECT_EQ(refusal_of(m.jog_step({-20, 0, 0, 1000})),
              "X outside the machine travel: -19.5 mm in machine coordinates, allowed from 0 to 300");
    ASSERT_TRUE(m.jog_step({-0.5, 0, 0, 1000}));
    ASSERT_TRUE(pair.wait_idle());
    EXPECT_EQ(refusal_of(m.jog_continuous(0, false, 3000)), machine::CommandError(machine::CommandError::InvalidValue).text());

    // Zeroed at machine X 10, a job that goes to X -30 is refused.
    ASSERT_TRUE(m.jog_step({10, 10, -5, 1000}));
    ASSERT_TRUE(pair.wait_idle());
    ASSERT_TRUE(m.set_work_zero({0.0, 0.0, 0.0, machine::kActiveWorkSystem}));
    ASSERT_TRUE(pair.wait_idle());
    ASSERT_TRUE(pair.run_until([&] { return !m.offsets_changed(); }, 1000, "the new work offset reported"));
    const auto prompt = m.ask_confirmation(machine::ConfirmAction::StartJob);
    const auto started = m.start_job("G0 X-40 Y5\n", prompt.token, machine::ConfirmAction::StartJob, {});
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().text().find("the job goes beyond the machine travel on the X axis (30 mm over)"),
              std::string::npos)
        << started.error().text();
    EXPECT_GE(pair.sim().position[0], 0);
    EXPECT_TRUE(pair.events_of<event::Error>().empty()) << pair.report();
  }
}

// FluidNC's alarm 13, a fault pin's hard stop mid-jog: every axis unhomed,
// and a move in machine coordinates refused until the machine is homed
// again.
TEST(DriverPair, FluidNcsHardStopLosesTheHoming) {
  DriverPair pair(profiles::Firmware::fluid_nc);
  ASSERT_TRUE(connect_and_home(pair));
  machine::Machine& m = pair.machine();
  ASSERT_TRUE(m.homed());
  ASSERT_TRUE(m.jog_step({200, 0, 0, 600}));
  ASSERT_TRUE(pair.run_until([&] { return pair.sim().state == CncState::Jog; }, 1000, "jogging"));
  pair.sim().trip_fault_pin();
  ASSERT_TRUE(pair.run_until([&] { return pair.has_event<event::Alarm>(); }, 1000, "the alarm"));
  const auto alarms = pair.events_of<event::Alarm>();
  EXPECT_EQ(alarms.front().code, 13);
  EXPECT_EQ(alarms.front().text,
            "hard stop from a fault pin: the motors are off, no axis is homed any more and the position is lost. "
            "Clear the fault, reset, then home the machine again ($H)");
  EXPECT_FALSE(m.homed());
  ASSERT_TRUE(m.reset_and_unlock());
  ASSERT_TRUE(pair.wait_idle());
  EXPECT_FALSE(m.homed());
  const auto refused = m.go_to_position({100.0, std::nullopt, std::nullopt}, true, 3000, 500);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "home the machine first: without it, the machine travel cannot be checked");
  ASSERT_TRUE(m.home(std::nullopt));
  ASSERT_TRUE(pair.wait_idle());
  EXPECT_TRUE(m.homed());
  EXPECT_TRUE(m.go_to_position({100.0, std::nullopt, std::nullopt}, true, 3000, 500));
}

TEST(DriverPair, JogMovesByTheJoggedDistance) {
  DriverPair pair;
  ASSERT_TRUE(connect_and_home(pair));
  ASSERT_TRUE(pair.machine().jog_step({12.5, 40, -7.25, 800}));
  ASSERT_TRUE(pair.wait_idle());
  EXPECT_TRUE(near(pair.machine_position(), plus(kHomedCorner, {12.5, 40, -7.25})));
  EXPECT_TRUE(near(pair.work_position(), plus(kHomedCorner, {12.5, 40, -7.25})));  // G54 at machine zero
  EXPECT_TRUE(pair.events_of<event::Error>().empty()) << pair.report();
}

// An unlock answered while a jog runs, with no report between the two
// answers, leaves the jog running (GRBL's unlock does nothing outside an
// alarm): a homing asked then is refused until a report shows the jog over,
// where GRBL would answer its "$H" with error 8, and then homes.
TEST(DriverPair, AHomingAskedAfterAnUnlockDuringAJogWaitsForTheJogsEnd) {
  DriverPair pair;
  ASSERT_TRUE(connect_and_home(pair));
  pair.replies_delayed = true;
  ASSERT_TRUE(pair.machine().jog_step({40, 0, 0, 600}));
  pair.step();
  ASSERT_TRUE(pair.machine().reset_and_unlock());
  pair.step();
  pair.replies_delayed = false;
  pair.step();
  ASSERT_TRUE(pair.machine().in_flight().empty()) << pair.report();
  EXPECT_EQ(pair.sim().state, CncState::Jog);
  EXPECT_EQ(pair.machine().home(std::nullopt),
            std::unexpected(machine::CommandError::not_idle({machine::GrblState::Jog, 0})));
  ASSERT_TRUE(pair.run_until(
      [&] {
        const auto homing = pair.machine().home(std::nullopt);
        if (!homing) {
          EXPECT_EQ(homing.error(), machine::CommandError::not_idle({machine::GrblState::Jog, 0}));
        }
        return homing.has_value();
      },
      10000, "a homing taken"));
  EXPECT_EQ(pair.sim().state, CncState::Idle);
  ASSERT_TRUE(pair.wait_idle());
  EXPECT_TRUE(near(pair.machine_position(), kHomedCorner));
  EXPECT_TRUE(pair.events_of<event::Error>().empty()) << pair.report();
}

TEST(DriverPair, ThousandLineJobStreamsToItsLastTarget) {
  DriverPair pair;
  ASSERT_TRUE(ready_for_jobs(pair));
  const RasterJob job = raster_job(1000);
  ASSERT_TRUE(pair.start_job(job.text));
  ASSERT_TRUE(run_to_end(pair));
  expect_job_completed(pair, job, 1000);
  EXPECT_FALSE(pair.machine().job());
  EXPECT_TRUE(pair.machine().in_flight().empty());
}

// Runs the job until `acked` lines are answered, then pauses it.
::testing::AssertionResult start_and_pause(DriverPair& pair, const RasterJob& job, std::uint64_t acked,
                                           machine::PauseMode mode) {
  if (auto ready = ready_for_jobs(pair); !ready) return ready;
  if (auto started = pair.start_job(job.text); !started) return started;
  if (auto reached = pair.run_until([&] { return pair.job_progress()->acked >= acked; }, kJobMs, "mid-job"); !reached) {
    return reached;
  }
  pair.machine().pause_job(mode);
  return pair.run_until([&] { return pair.has_event<event::JobPaused>(); }, 30000, "the pause");
}

TEST(DriverPair, FeedHoldStopsTheMachineAndTheJobCompletesAfterResume) {
  DriverPair pair;
  const RasterJob job = raster_job(1000);
  ASSERT_TRUE(start_and_pause(pair, job, 300, machine::PauseMode::Hold));
  EXPECT_EQ(pair.sim().state_text(), "Hold:0");

  // Held means standing still: nothing moves for a while.
  const Vec3 held_at = pair.sim().position;
  for (int turn = 0; turn < 50; ++turn) pair.step();
  EXPECT_EQ(pair.sim().position, held_at);
  EXPECT_EQ(pair.status().state, (machine::GrblState{machine::GrblState::Hold, 0}));
  ASSERT_TRUE(pair.machine().job());
  EXPECT_TRUE(pair.machine().job()->in<phase::Held>());

  ASSERT_TRUE(pair.resume_job());
  ASSERT_TRUE(run_to_end(pair));
  EXPECT_EQ(pair.events_of<event::Resuming>().size(), 1u);
  expect_job_completed(pair, job, 1000);
}

TEST(DriverPair, PauseParksRaisedAndTheJobCompletesAfterResume) {
  DriverPair pair;
  const RasterJob job = raster_job(1000);
  ASSERT_TRUE(start_and_pause(pair, job, 300, machine::PauseMode::FinishAndRaise));

  ASSERT_TRUE(pair.machine().job());
  const auto* paused = std::get_if<phase::Paused>(&pair.machine().job()->phase);
  ASSERT_NE(paused, nullptr);
  // Raised by the profile's 10 mm from where the cut stopped, 1 mm deep.
  EXPECT_EQ(paused->park.stop_position[2], -1);
  EXPECT_TRUE(near(pair.machine_position(),
                   plus(kWorkZero, {paused->park.stop_position[0], paused->park.stop_position[1], -1 + 10})));
  EXPECT_EQ(pair.sim().spindle_speed(), 0);
  EXPECT_EQ(pair.sim().state_text(), "Idle");

  // Back down to the cut's depth before the job goes on.
  const std::uint64_t acked = pair.job_progress()->acked;
  ASSERT_TRUE(pair.resume_job());
  ASSERT_TRUE(pair.run_until([&] { return pair.job_progress()->acked > acked + 20; }, kJobMs, "the job going on"));
  EXPECT_NEAR(pair.sim().work_position()[2], -1, 1e-9);

  ASSERT_TRUE(run_to_end(pair));
  EXPECT_EQ(pair.events_of<event::Resuming>().size(), 1u);
  expect_job_completed(pair, job, 1000);
}

// A 20 mm square cut 1 mm deep: its eleven lines fit in the controller's
// receive buffer together, so they are all sent at its start.
constexpr std::string_view kSquareJob =
    "G21 G90\nG0 Z5\nG0 X0 Y0\nM3 S10000\nG1 Z-1 F300\nG1 X20 F600\nG1 Y20\nG1 X0\nG1 Y0\nG0 Z5\nM5\n";

// With the whole job in the controller there is no line left to hold back
// before a retract: the pause holds the machine where it is and stops the
// spindle, and the job completes once resumed.
TEST(DriverPair, APauseWithRetractHoldsWhenTheWholeJobIsInTheController) {
  DriverPair pair;
  ASSERT_TRUE(ready_for_jobs(pair));
  ASSERT_TRUE(pair.start_job(kSquareJob));
  ASSERT_TRUE(pair.run_until([&] { return pair.sim().work_position()[0] > 5; }, kJobMs, "the first side"));
  ASSERT_EQ(pair.job_progress()->sent, 11u) << "every line sent";

  ASSERT_TRUE(pair.machine().pause_job(machine::PauseMode::FinishAndRaise));
  ASSERT_TRUE(pair.run_until([&] { return pair.has_event<event::JobPaused>(); }, 30000, "the pause"));
  ASSERT_TRUE(pair.run_until([&] { return pair.sim().spindle_speed() == 0; }, 1000, "the spindle stopped"));
  const Vec3 held_at = pair.sim().position;
  for (int turn = 0; turn < 100; ++turn) pair.step();
  EXPECT_EQ(pair.sim().position, held_at);
  EXPECT_LT(pair.sim().work_position()[0], 20);
  EXPECT_EQ(pair.sim().state_text(), "Hold:0");
  EXPECT_EQ(pair.status().state, (machine::GrblState{machine::GrblState::Hold, 0}));
  EXPECT_EQ(pair.sim().spindle_speed(), 0);
  ASSERT_TRUE(pair.machine().job());
  EXPECT_TRUE(pair.has_notice(
      "pause: the whole job is already in the controller, so the machine holds where it is instead of raising Z"));
  EXPECT_TRUE(pair.has_notice("pause: spindle stopped"));

  ASSERT_TRUE(pair.resume_job());
  ASSERT_TRUE(run_to_end(pair));
  const auto ended = pair.events_of<event::JobEnded>();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_TRUE(ended.front().completed);
  EXPECT_EQ(pair.job_progress()->acked, 11u);
  EXPECT_TRUE(near(pair.work_position(), {0, 0, 5}));
  EXPECT_TRUE(pair.events_of<event::Error>().empty()) << pair.report();
}

// A pause with no job holds the controller, which then reads no line and
// would run a move taken meanwhile at the resume; the reports show Idle for
// a while after the hold went. The polls go on their own clock and a job's
// end asks one more: with two status queries still unanswered when the
// hold went, their two Idle answers read as a controller that had not held,
// and a console move typed then was sent to the held controller (random day
// FluidNC 962, a corner macro right after a pause). The answers to the
// queries from before the hold no longer count.
TEST(DriverPair, AMoveTypedRightAfterAPauseWithNoJobIsRefusedWhateverQueriesWereUnanswered) {
  DriverPair pair;
  machine::Machine& m = pair.machine();
  ASSERT_TRUE(connect_and_home(pair));
  ASSERT_TRUE(pair.wait_idle());
  // Two polls go and their answers are still on their way.
  int queries = 0;
  pair.wire = [&](std::string& out) { queries += static_cast<int>(std::ranges::count(out, '?')); };
  pair.replies_delayed = true;
  ASSERT_TRUE(pair.run_until([&] { return queries >= 2; }, 1000, "two status queries sent"));
  ASSERT_TRUE(m.pause_job(machine::PauseMode::Hold));
  // The hold reaches the controller with no newer query, and the two
  // answers from before it come in.
  pair.wire = [](std::string& out) { std::erase(out, '?'); };
  pair.replies_delayed = false;
  pair.step();
  ASSERT_EQ(pair.sim().state, CncState::Hold);
  ASSERT_EQ(m.status().state.kind, machine::GrblState::Idle);

  const std::uint64_t lines = pair.sim().lines_executed;
  EXPECT_EQ(refusal_text(m.send_command("G91 G0 X5")), "command refused: the machine is not idle (Hold:0)");
  pair.wire = nullptr;
  ASSERT_TRUE(pair.run_until([&] { return m.status().state.kind == machine::GrblState::Hold; }, 1000, "the hold"));
  const Vec3 held = pair.sim().position;
  pair.sim().input("~");
  ASSERT_TRUE(pair.wait_idle());
  EXPECT_EQ(pair.sim().position, held) << pair.report();
  EXPECT_EQ(pair.sim().lines_executed, lines);
}

// A pause with retract lets the moves already sent finish before it parks;
// a plain pause meanwhile holds the machine on its way there, or while Z
// rises. A resume answered as done takes the job back to its lines at
// once, whatever pauses came before it: it was answered "resuming" while
// the job stayed on its way to the park, which fired seconds later and
// left it parked. Risen already, the tool comes back down first (the
// spindle's warm-up included).
TEST(DriverPair, AResumeOfAJobOnItsWayToAParkTakesItBackToItsLines) {
  struct Case {
    const char* name;
    bool once_rising;  // else 0.3 s after the pause with retract
    std::uint64_t back_ms;
  };
  const Case cases[] = {{"finishing its moves", false, 4000}, {"while Z rises", true, 8000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DriverPair pair;
    machine::Machine& m = pair.machine();
    ASSERT_TRUE(ready_for_jobs(pair));
    ASSERT_TRUE(pair.start_job(raster_job(250).text));
    ASSERT_TRUE(pair.run_until([&] { return pair.job_progress()->acked >= 40; }, kJobMs, "the job streaming"));

    ASSERT_TRUE(m.pause_job(machine::PauseMode::FinishAndRaise));
    if (c.once_rising) {
      ASSERT_TRUE(pair.run_until([&] { return m.job()->in<phase::Retracting>(); }, 30000, "the park under way"));
    } else {
      pair.run_until([] { return false; }, 300);
      ASSERT_TRUE(m.job()->in<phase::Finishing>());
    }
    ASSERT_TRUE(m.pause_job(machine::PauseMode::Hold));
    pair.run_until([] { return false; }, 1000);
    ASSERT_EQ(pair.sim().state_text(), "Hold:0");
    ASSERT_TRUE(pair.resume_job());
    EXPECT_TRUE(m.job()->in<phase::Streaming>());
    const std::uint64_t acked = pair.job_progress()->acked;

    pair.run_until([] { return false; }, c.back_ms);
    ASSERT_TRUE(m.job());
    EXPECT_TRUE(m.job()->in<phase::Streaming>()) << pair.report();
    EXPECT_GT(pair.job_progress()->acked, acked);
    EXPECT_GT(pair.sim().spindle_speed(), 0);
    ASSERT_TRUE(run_to_end(pair));
    EXPECT_FALSE(pair.has_notice("pause: Z raised, spindle and coolant off")) << pair.report();
    const auto ended = pair.events_of<event::JobEnded>();
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_TRUE(ended.front().completed);
    EXPECT_TRUE(pair.events_of<event::Alarm>().empty()) << pair.report();
    EXPECT_TRUE(pair.events_of<event::Error>().empty()) << pair.report();
  }
}

// The tool-change job: it cuts, changes its tool, then goes up and on in X
// up to 20, from a work zero well inside the travel.
constexpr Axes kToolChangeZero{-200, -120, -20};
constexpr std::string_view kToolChangeJob =
    "G21 G90\nG0 Z5\nG0 X0 Y0\nM3 S10000\nG1 Z-1 F300\nG1 X10 F600\nG0 Z5\nM5\n"
    "T2 M6\nM3 S10000\nG0 Z5\nG0 X20\nG1 Z-1 F300\nG1 X0 F600\nG0 Z5\nM5\n";

// A clamp in a corner of the table, far from the job and its moves.
profiles::KeepOutZone corner_clamp() {
  profiles::KeepOutZone zone;
  zone.name = "Clamp";
  zone.shape = profiles::ZoneShape{profiles::ZoneShape::Rect{-60, -60, 10, 10}};
  return zone;
}

// Homes the machine and sets its work zero where the tool-change job
// wants it.
::testing::AssertionResult homed_and_zeroed_for_the_tool_change_job(DriverPair& pair) {
  machine::Machine& m = pair.machine();
  if (auto homed = connect_and_home(pair); !homed) return homed;
  const Axes to_zero = {kToolChangeZero[0] - kHomedCorner[0], kToolChangeZero[1] - kHomedCorner[1],
                        kToolChangeZero[2] - kHomedCorner[2]};
  if (!m.jog_step({to_zero[0], to_zero[1], to_zero[2], 3000})) return ::testing::AssertionFailure() << "jog refused";
  if (auto idle = pair.wait_idle(); !idle) return idle;
  if (!m.set_work_zero({0.0, 0.0, 0.0, machine::kActiveWorkSystem})) {
    return ::testing::AssertionFailure() << "zero refused";
  }
  return pair.wait_idle();
}

// A pause asked on the way to a tool change holds the controller there, and
// its hold may reach the controller once the park is over, the report that
// shows the park at rest on its way: the job then waits parked with the
// controller held. The resume takes that hold back and the job goes on; an
// abort resets the controller out of it. Before, every resume was refused
// "not idle (Hold:0)" and the abort left the controller held.
TEST(DriverPair, AHoldThatReachesTheControllerOnceParkedAtAToolChangeIsTakenBack) {
  for (const bool resume : {true, false}) {
    SCOPED_TRACE(resume ? "resume" : "abort");
    DriverPair pair;
    machine::Machine& m = pair.machine();
    ASSERT_TRUE(homed_and_zeroed_for_the_tool_change_job(pair));
    ASSERT_TRUE(pair.start_job(kToolChangeJob));
    ASSERT_TRUE(pair.run_until([&] { return pair.has_notice("tool change: tool #2: finishing the current moves"); },
                               kJobMs, "the way to the tool change"));
    // The pause's hold is slow on its way: it reaches the controller once
    // the park is over and the driver has seen it at rest.
    bool hold_late = true;
    pair.wire = [&](std::string& out) {
      if (hold_late) std::erase(out, '!');
    };
    ASSERT_TRUE(m.pause_job(machine::PauseMode::Hold));
    ASSERT_TRUE(pair.run_until([&] { return pair.has_event<event::ToolChangePause>(); }, kJobMs, "the tool change"));
    hold_late = false;
    pair.wire = [&](std::string& out) { out += std::exchange(hold_late, true) ? "" : "!"; };
    ASSERT_TRUE(pair.run_until([&] { return m.status().state.kind == machine::GrblState::Hold; }, 1000, "the hold"));
    pair.wire = nullptr;
    if (resume) {
      ASSERT_TRUE(pair.resume_job());
      ASSERT_TRUE(pair.run_until([&] { return !m.job(); }, kJobMs, "the job's end"));
      const auto ended = pair.events_of<event::JobEnded>();
      ASSERT_EQ(ended.size(), 1u);
      EXPECT_TRUE(ended.front().completed);
    } else {
      m.abort_job();
      ASSERT_TRUE(pair.run_until([&] { return !m.job(); }, 10000, "the job's end"));
    }
    ASSERT_TRUE(pair.wait_idle());
    EXPECT_EQ(pair.sim().state, CncState::Idle);
    EXPECT_TRUE(pair.events_of<event::Alarm>().empty()) << pair.report();
  }
}

// A job parked at its tool change comes back to the numbers of its stop
// point and runs its rest on the work zero of the moment. A zero made at
// the change (a longer tool: jogged down and zeroed in Z; a new reference
// in X) moves all of it, here past the end of the travel: the machine ran
// into its limit switch, in alarm, its position lost, zones on or off. The
// resume is checked as the start was, against the travel and the zones,
// and refused with the start's words; nothing moves. Another system typed
// after the zero, whose offset is the one the job parked on, is not the
// job's: the check was skipped, the offset in force read as unmoved, and
// the tool went down into the Z switch.
TEST(DriverPair, AResumeThatAZeroAtAToolChangeWouldSendPastTheTravelIsRefused) {
  struct Case {
    const char* name;
    bool zones;
    machine::JogStep jog;  // from the park
    machine::WorkZeroRequest zero;
    const char* refusal;
    // G55 given G54's offset before the start, and typed after the zero.
    bool g55_as_parked = false;
  };
  const Case cases[] = {
      {"Z jogged down and zeroed, zones on",
       true,
       {0, 0, -2, 500},
       {std::nullopt, std::nullopt, 0.0, 0xFF},
       "pre-send check: 1 blocking problem(s) — the job goes beyond the machine travel on the Z axis (2 mm over): "
       "check the work origin"},
      {"Z jogged down and zeroed",
       false,
       {0, 0, -2, 500},
       {std::nullopt, std::nullopt, 0.0, 0xFF},
       "pre-send check: 1 blocking problem(s) — the job goes beyond the machine travel on the Z axis (2 mm over): "
       "check the work origin"},
      {"X jogged to machine -5 and zeroed",
       false,
       {185, 0, 0, 3000},
       {0.0, std::nullopt, std::nullopt, 0xFF},
       "pre-send check: 1 blocking problem(s) — the job goes beyond the machine travel on the X axis (15 mm over): "
       "check the work origin"},
      {"Z jogged down and zeroed, then G55 typed, whose offset the job parked on",
       false,
       {0, 0, -2, 500},
       {std::nullopt, std::nullopt, 0.0, 0xFF},
       "pre-send check: 1 blocking problem(s) — the job goes beyond the machine travel on the Z axis (2 mm over): "
       "check the work origin",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto profile = profiles::DeviceProfile::for_firmware(profiles::Firmware::grbl);
    machine::MachineOptions options = machine::MachineOptions::from_profile(profile);
    if (c.zones) options.zones = {corner_clamp()};
    DriverPair pair(options, setup_from_profile(profile));
    machine::Machine& m = pair.machine();
    ASSERT_TRUE(homed_and_zeroed_for_the_tool_change_job(pair));
    ASSERT_TRUE(pair.run_until([&] { return !m.offsets_changed(); }, 1000, "the work offset reported"));
    if (c.g55_as_parked) {
      ASSERT_TRUE(m.offsets().work_systems[0]);
      const Axes g54 = *m.offsets().work_systems[0];
      ASSERT_TRUE(m.send_command(fmt::format("G10 L2 P2 X{} Y{} Z{}", g54[0], g54[1], g54[2])));
      ASSERT_TRUE(pair.wait_idle());
      ASSERT_TRUE(pair.run_until([&] { return !m.offsets_changed(); }, 1000, "G55's offset reported"));
    }

    ASSERT_TRUE(pair.start_job(kToolChangeJob));
    ASSERT_TRUE(pair.run_until([&] { return pair.has_event<event::ToolChangePause>(); }, kJobMs, "the tool change"));
    ASSERT_TRUE(pair.wait_idle());
    ASSERT_TRUE(m.jog_step(c.jog));
    ASSERT_TRUE(pair.wait_idle());
    ASSERT_TRUE(m.set_work_zero(c.zero));
    ASSERT_TRUE(pair.wait_idle());
    if (c.g55_as_parked) {
      ASSERT_TRUE(m.send_command("G55"));
      ASSERT_TRUE(pair.wait_idle());
      ASSERT_TRUE(pair.run_until([&] { return m.work_system_index() == 1; }, 1000, "G55 reported in force"));
    }
    ASSERT_TRUE(pair.run_until([&] { return !m.offsets_changed(); }, 1000, "the new work offset reported"));

    const Vec3 parked = pair.sim().position;
    const auto prompt = m.ask_confirmation(machine::ConfirmAction::ResumeJob);
    EXPECT_EQ(refusal_text(m.resume_job(prompt.token, machine::ConfirmAction::ResumeJob)), c.refusal);
    pair.run_until([] { return false; }, 2000);
    EXPECT_EQ(pair.sim().position, parked);
    ASSERT_TRUE(m.job());
    EXPECT_TRUE(m.job()->in<phase::Paused>());
    EXPECT_TRUE(pair.events_of<event::Alarm>().empty()) << pair.report();
    EXPECT_TRUE(m.homed());
  }
}

// A job parked by a pause comes back to its stop point from where the
// reports show the tool. A move typed at the console in the park and the
// resume sent at once, before a report showed the move: the way back was
// made from the stop point itself, so the tool came down 1 mm and 0.5 mm
// off it. The resume now waits for a report of the move (refused as the
// machine runs), and the tool comes down where the job stopped.
TEST(DriverPair, AResumeRightAfterAMoveTypedInTheParkComesBackToTheStopPoint) {
  DriverPair pair;
  machine::Machine& m = pair.machine();
  ASSERT_TRUE(start_and_pause(pair, raster_job(1000), 100, machine::PauseMode::FinishAndRaise));
  ASSERT_TRUE(pair.wait_idle());
  ASSERT_TRUE(m.job()->in<phase::Paused>());
  const Axes stop = std::get<phase::Paused>(m.job()->phase).park.stop_position;
  const Axes offset = {pair.sim().position[0] - (*pair.work_position())[0],
                       pair.sim().position[1] - (*pair.work_position())[1],
                       pair.sim().position[2] - (*pair.work_position())[2]};

  ASSERT_TRUE(m.send_command("G91 G0 X1 Y0.5"));
  if (const auto resumed = pair.resume_job(); !resumed) {
    EXPECT_TRUE(std::string_view(resumed.message())
                    .starts_with("resume refused: command refused: the machine is not idle (Run)"));
    ASSERT_TRUE(pair.wait_idle());
    ASSERT_TRUE(pair.resume_job()) << pair.report();
  }
  const auto down = [&] { return pair.sim().position[2] - offset[2] <= stop[2] + 0.001; };
  ASSERT_TRUE(pair.run_until(down, 30000, "the tool back down"));
  // Down at the stop point, the job's next move just begun.
  EXPECT_NEAR(pair.sim().position[0] - offset[0], stop[0], 0.05) << pair.report();
  EXPECT_NEAR(pair.sim().position[1] - offset[1], stop[1], 0.05);
  ASSERT_TRUE(run_to_end(pair));
  EXPECT_TRUE(pair.events_of<event::JobEnded>().front().completed);
  EXPECT_TRUE(pair.events_of<event::Alarm>().empty()) << pair.report();
}

// Another work system chosen at the tool change (a G55 typed there) is not
// the job's: the resume goes back to the job's system first, and its way
// back is measured in it. Measured in the system of the moment, the tool
// went down to its cutting height where it stood, spindle on, and crossed
// to the stop point at that height.
TEST(DriverPair, AResumeAfterAnotherWorkSystemAtAToolChangeComesBackInTheJobsOwn) {
  const auto profile = profiles::DeviceProfile::for_firmware(profiles::Firmware::grbl);
  DriverPair pair(machine::MachineOptions::from_profile(profile), setup_from_profile(profile));
  machine::Machine& m = pair.machine();
  ASSERT_TRUE(homed_and_zeroed_for_the_tool_change_job(pair));
  ASSERT_TRUE(m.send_command("G10 L2 P2 X-250 Y-150 Z-5"));
  ASSERT_TRUE(pair.wait_idle());
  ASSERT_TRUE(pair.run_until([&] { return !m.offsets_changed(); }, 1000, "the work offsets reported"));

  ASSERT_TRUE(pair.start_job(kToolChangeJob));
  ASSERT_TRUE(pair.run_until([&] { return pair.has_event<event::ToolChangePause>(); }, kJobMs, "the tool change"));
  ASSERT_TRUE(pair.wait_idle());
  const Vec3 parked = pair.sim().position;
  ASSERT_TRUE(m.jog_step({40, 0, 0, 3000}));
  ASSERT_TRUE(pair.wait_idle());
  ASSERT_TRUE(m.send_command("G55"));
  ASSERT_TRUE(pair.wait_idle());

  ASSERT_TRUE(pair.resume_job());
  // Back over the stop point at the park's height before anything goes down.
  bool low_away = false;
  bool back = false;
  ASSERT_TRUE(pair.run_until(
      [&] {
        const Vec3& at = pair.sim().position;
        back = back || std::fabs(at[0] - parked[0]) <= 0.5;
        if (!back && at[2] < parked[2] - 0.01) low_away = true;
        return !m.job();
      },
      kJobMs, "the job's end"));
  EXPECT_FALSE(low_away) << pair.report();
  EXPECT_TRUE(pair.events_of<event::Alarm>().empty()) << pair.report();
  // The job's last moves, in its own system: X0 and Z5 over its zero.
  EXPECT_TRUE(near(std::optional<Axes>(pair.sim().position),
                   Axes{kToolChangeZero[0], kToolChangeZero[1], kToolChangeZero[2] + 5}, 1e-3))
      << pair.report();
}

// Forty rows at work X 0..30 from Y 0 up, cut 1 mm deep, in a job that
// names no work system; spindle off and Z up at its end.
std::string rows_naming_no_system() {
  std::string job = "G21 G90\nG0 Z5\nG0 X0 Y0\nM3 S10000\nG1 Z-1 F300\n";
  for (int row = 0; row < 40; ++row) {
    job += fmt::format("G1 X{} F600\nG1 Y{}\n", row % 2 == 0 ? 30 : 0, gcode::format_number(0.25 * (row + 1)));
  }
  return job + "G0 Z5\nM5\n";
}

// G55's zero set 50 mm from G54's in X (20 in Y, 5 lower), inside the space
// each controller puts its axes in; G54 stays in force.
::testing::AssertionResult g55_zero_set_from_g54(DriverPair& pair, Axes& g55) {
  constexpr Axes kFromG54{50, 20, -5};
  machine::Machine& m = pair.machine();
  if (auto read = pair.run_until([&] { return m.offsets().work_systems[0].has_value(); }, 1000, "G54 read"); !read) {
    return read;
  }
  const Axes g54 = *m.offsets().work_systems[0];
  g55 = {g54[0] + kFromG54[0], g54[1] + kFromG54[1], g54[2] + kFromG54[2]};
  if (!m.send_command(fmt::format("G10 L2 P2 X{} Y{} Z{}", g55[0], g55[1], g55[2]))) {
    return ::testing::AssertionFailure() << "G10 refused";
  }
  return pair.wait_idle();
}

// A job that names no work system runs in the one in force when it
// starts, and every way back to it after a park comes back there: after a
// pause with retract, at its tool change and at its program stop, the rest
// of the job cuts over G55's zero (50 mm from G54's in X, inside the space
// each controller puts its axes in), never over G54's. Before, each way back began "G21 G90 G94 G54": a G55
// typed at the console was not known to the driver until the controller
// was asked its modes again.
TEST(DriverPair, AJobStartedInAnotherWorkSystemComesBackInItAfterEveryPark) {
  std::string job = rows_naming_no_system();
  job += "T2 M6\nM3 S10000\nG0 X30 Y0\nG1 Z-1 F300\nG1 X0 F600\nG0 Z5\nM0\n";
  job += "G0 X15 Y5\nG1 Z-1 F300\nG1 X30 F600\nG0 Z5\nM5\n";
  // GRBL and its kin, which home to the corner where the job's zeros lie.
  for (const auto firmware : {profiles::Firmware::grbl, profiles::Firmware::grbl_hal, profiles::Firmware::fluid_nc}) {
    SCOPED_TRACE(std::string(profiles::display_name(firmware)));
    const auto profile = profiles::DeviceProfile::for_firmware(firmware);
    DriverPair pair(profile);
    machine::Machine& m = pair.machine();
    ASSERT_TRUE(homed_and_zeroed_for_the_tool_change_job(pair));
    Axes kG55Zero{};
    ASSERT_TRUE(g55_zero_set_from_g54(pair, kG55Zero));
    ASSERT_TRUE(m.send_command("G55"));
    ASSERT_TRUE(pair.wait_idle());
    ASSERT_TRUE(pair.run_until([&] { return !m.offsets_changed(); }, 1000, "the work offsets reported"));

    ASSERT_TRUE(pair.start_job(job));
    ASSERT_TRUE(pair.run_until([&] { return pair.job_progress()->acked >= 30; }, kJobMs, "the job cutting"));
    ASSERT_TRUE(m.pause_job(machine::PauseMode::FinishAndRaise));
    ASSERT_TRUE(pair.run_until([&] { return m.job()->in<phase::Paused>(); }, kJobMs, "the park"));
    ASSERT_TRUE(pair.wait_idle());
    // From each resume to the job's end, wherever the tool goes.
    double low = std::numeric_limits<double>::infinity();
    double high = -std::numeric_limits<double>::infinity();
    const auto resume_and_watch_until = [&](const std::function<bool()>& parked, std::string_view what) {
      if (auto resumed = pair.resume_job(); !resumed) return resumed;
      return pair.run_until(
          [&] {
            low = std::min(low, pair.sim().position[0]);
            high = std::max(high, pair.sim().position[0]);
            return parked();
          },
          kJobMs, what);
    };
    const auto parked_at = [&](machine::JobMarker::Kind kind) {
      const auto* paused = m.job() ? std::get_if<phase::Paused>(&m.job()->phase) : nullptr;
      return paused != nullptr && paused->park.marker.kind == kind && pair.sim().state_text() == "Idle";
    };
    ASSERT_TRUE(resume_and_watch_until([&] { return parked_at(machine::JobMarker::ToolChange); }, "the tool change"));
    ASSERT_TRUE(resume_and_watch_until([&] { return parked_at(machine::JobMarker::ProgramStop); }, "the program stop"));
    ASSERT_TRUE(resume_and_watch_until([&] { return !m.job(); }, "the job's end"));
    EXPECT_GE(low, kG55Zero[0] - 1) << pair.report();
    EXPECT_LE(high, kG55Zero[0] + 31) << pair.report();
    EXPECT_GE(high, kG55Zero[0] + 29) << "the rest of the job cut";
    EXPECT_TRUE(pair.events_of<event::Alarm>().empty()) << pair.report();
    ASSERT_TRUE(pair.wait_idle());
    EXPECT_TRUE(near(pair.machine_position(), Axes{kG55Zero[0] + 30, kG55Zero[1] + 5, kG55Zero[2] + 5}, 1e-3))
        << pair.report();
  }
}

// A G55 typed in a job's park stays in force once the job is aborted
// there: the next job that names no system runs in G55, and comes back
// there after its pause. Before, the end of the job took the controller
// for the job's G54, and that job's way back went to G54's zero.
TEST(DriverPair, AWorkSystemTypedInTheParkOfAnAbortedJobIsTheNextJobs) {
  const std::string job = rows_naming_no_system();
  DriverPair pair;
  machine::Machine& m = pair.machine();
  ASSERT_TRUE(homed_and_zeroed_for_the_tool_change_job(pair));
  Axes kG55Zero{};
  ASSERT_TRUE(g55_zero_set_from_g54(pair, kG55Zero));
  const auto parked_after_cutting = [&](std::uint64_t acked) -> ::testing::AssertionResult {
    if (auto cut = pair.run_until([&] { return pair.job_progress()->acked >= acked; }, kJobMs, "the job cutting");
        !cut) {
      return cut;
    }
    if (!m.pause_job(machine::PauseMode::FinishAndRaise)) return ::testing::AssertionFailure() << "pause refused";
    if (auto parked = pair.run_until([&] { return m.job()->in<phase::Paused>(); }, kJobMs, "the park"); !parked) {
      return parked;
    }
    return pair.wait_idle();
  };

  // In G54, aborted in its park once G55 is typed there.
  ASSERT_TRUE(pair.start_job(job));
  ASSERT_TRUE(parked_after_cutting(30));
  ASSERT_TRUE(m.send_command("G55"));
  ASSERT_TRUE(pair.wait_idle());
  m.abort_job();
  ASSERT_TRUE(pair.run_until([&] { return !m.job(); }, kJobMs, "the abort"));
  ASSERT_TRUE(pair.wait_idle());
  ASSERT_EQ(pair.sim().wcs, 1);

  ASSERT_TRUE(pair.start_job(job));
  ASSERT_TRUE(parked_after_cutting(30));
  ASSERT_TRUE(pair.resume_job());
  double low = std::numeric_limits<double>::infinity();
  double high = -std::numeric_limits<double>::infinity();
  ASSERT_TRUE(pair.run_until(
      [&] {
        low = std::min(low, pair.sim().position[0]);
        high = std::max(high, pair.sim().position[0]);
        return !m.job();
      },
      kJobMs, "the job's end"));
  EXPECT_GE(low, kG55Zero[0] - 1) << pair.report();
  EXPECT_LE(high, kG55Zero[0] + 31) << pair.report();
  EXPECT_TRUE(pair.events_of<event::Alarm>().empty()) << pair.report();
}

TEST(DriverPair, ControlledStopHoldsThenResetsWithoutLosingThePosition) {
  DriverPair pair;
  ASSERT_TRUE(ready_for_jobs(pair));
  ASSERT_TRUE(pair.start_job(raster_job(1000).text));
  ASSERT_TRUE(pair.run_until([&] { return pair.job_progress()->acked >= 300; }, kJobMs, "mid-job"));

  pair.machine().stop_job();
  ASSERT_TRUE(pair.run_until([&] { return pair.has_event<event::JobEnded>(); }, 30000, "the end of the job"));
  EXPECT_FALSE(pair.events_of<event::JobEnded>().front().completed);
  // Reset once the hold had brought the machine to rest: no alarm, the
  // position kept, the spindle off, and the driver talking to it again.
  ASSERT_TRUE(pair.run_until([&] { return pair.events_of<event::SettingsRead>().size() == 2; }, 3000,
                             "the settings read again"));
  ASSERT_TRUE(pair.wait_idle());
  EXPECT_EQ(pair.events_of<event::ControllerGreeted>().size(), 2u);
  EXPECT_TRUE(pair.events_of<event::Alarm>().empty()) << pair.report();
  EXPECT_TRUE(pair.machine().homed());
  EXPECT_TRUE(near(pair.machine_position(), pair.sim().position, 0.0005));  // reports have 3 decimals
  EXPECT_EQ(pair.sim().spindle_speed(), 0);
  EXPECT_EQ(pair.sim().carriage_offset, (Vec3{0, 0, 0}));
}

// A stop that must reset a machine still moving leaves GRBL in alarm, where
// it refuses G-code: the inches the reset took away are not sent again,
// and the controller is known in millimetres. Seen before: the "G20" went
// on an error 9, the driver took the controller for inches, and the next
// work zero put it back in inches after its line: "G91 G0 X5" then moved
// 127 mm.
TEST(DriverPair, AStopThatEndsInAlarmLeavesTheControllerInMillimetres) {
  const auto profile = profiles::DeviceProfile::for_firmware(profiles::Firmware::grbl);
  machine::MachineOptions options = machine::MachineOptions::from_profile(profile);
  options.pause_finish_ms = 0;  // the reset goes before the machine stands still
  DriverPair pair(options, setup_from_profile(profile));
  machine::Machine& m = pair.machine();
  ASSERT_TRUE(connect_and_home(pair));
  ASSERT_TRUE(m.send_command("G20"));
  ASSERT_TRUE(pair.wait_idle());
  ASSERT_TRUE(m.send_hub_line("G21 G53 G1 X-100 F1000"));
  ASSERT_TRUE(pair.run_until([&] { return pair.sim().position[0] > -290; }, 10000, "the move under way"));

  ASSERT_TRUE(m.stop_motion());
  ASSERT_TRUE(pair.run_until([&] { return pair.events_of<event::SettingsRead>().size() == 2; }, 5000,
                             "the settings read again after the reset"));
  ASSERT_TRUE(pair.run_until([&] { return m.pending().empty() && m.in_flight().empty(); }, 1000, "the queries"));
  ASSERT_EQ(pair.events_of<event::Alarm>().size(), 1u) << pair.report();
  EXPECT_TRUE(pair.events_of<event::Error>().empty()) << pair.report();
  EXPECT_TRUE(pair.sim().metric);
  EXPECT_FALSE(m.controller_inches());

  ASSERT_TRUE(m.reset_and_unlock());
  ASSERT_TRUE(pair.wait_idle());
  ASSERT_TRUE(m.set_work_zero({0.0, 0.0, 0.0, machine::kActiveWorkSystem}));
  ASSERT_TRUE(pair.wait_idle());
  const Vec3 before = pair.sim().position;
  ASSERT_TRUE(m.send_command("G91 G0 X5"));
  ASSERT_TRUE(pair.wait_idle());
  EXPECT_NEAR(pair.sim().position[0] - before[0], 5, 1e-6) << pair.report();
}

}  // namespace
}  // namespace vemro::virt::testing
