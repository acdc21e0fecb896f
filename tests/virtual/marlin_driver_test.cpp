// The real driver and its Marlin translator against the simulated Marlin
// board, in memory.
#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gcode/marlin_command.hpp"
#include "machine/commands_moves.hpp"
#include "machine/job_control.hpp"
#include "machine/machine_event.hpp"
#include "profiles/catalogue.hpp"
#include "support/language_scope.hpp"
#include "virtual/driver_pair.hpp"

namespace vemro::virt::testing {
namespace {

namespace event = machine::event;
namespace phase = machine::phase;

TEST(MarlinDriver, GreetsJogsHomesAndProbes) {
  DriverPair pair(profiles::Firmware::marlin);
  ASSERT_TRUE(connect_idle_and_home(pair));
  EXPECT_EQ(pair.machine().version(), "Marlin 2.1.2.1");
  EXPECT_TRUE(pair.machine().homed());
  EXPECT_EQ(pair.sim().homed, (std::array<bool, 3>{true, true, true}));
  const Vec3 homed = pair.sim().position;
  ASSERT_TRUE(near(pair.machine_position(), homed, 0.01));

  ASSERT_TRUE(pair.machine().jog_step({12.5, 40, -7.25, 800}));
  ASSERT_TRUE(pair.wait_idle());
  EXPECT_TRUE(near(pair.machine_position(), {homed[0] + 12.5, homed[1] + 40, homed[2] - 7.25}, 0.01));
  EXPECT_TRUE(near(pair.machine_position(), pair.sim().position, 0.01));

  EXPECT_TRUE(probes_the_stock(pair));
}

// A Z probe sent as soon as the board has set a new work zero touches off
// from that zero: its lines are in work coordinates, and the zero it sets
// puts the contact at the plate's thickness. The translator's reports
// carried the offset of its last position query, from before the zero,
// and the hub took the first of them as the new one: the probe searched
// from the old work Z (here 8 mm too far) and its slow pass went up.
TEST(MarlinDriver, AProbeRightAfterAZeroTouchesOffFromThatZero) {
  DriverPair pair(profiles::Firmware::marlin);
  ASSERT_TRUE(pair.connect());
  ASSERT_TRUE(pair.wait_idle());
  ASSERT_TRUE(pair.machine().set_work_zero_axes(false, false, true, 0));
  ASSERT_TRUE(pair.wait_idle());
  ASSERT_TRUE(pair.machine().jog_step({0, 0, -8, 800}));
  ASSERT_TRUE(pair.wait_idle());
  ASSERT_TRUE(pair.machine().set_work_zero_axes(false, false, true, 0));
  machine::ProbeRequest probe;
  probe.travel = 40;
  probe.feed = 300;
  probe.slow_feed = 25;
  probe.backoff = 2;
  probe.thickness = 6.25;
  probe.retract = 5;
  probe.zero_work_system = 0;
  const auto started = probe_once_offset_read(pair, probe, 500);
  ASSERT_TRUE(started) << started.error().text();
  ASSERT_TRUE(pair.run_until([&] { return pair.has_event<machine::event::ProbeResult>(); }, 60000, "the probe result"));
  ASSERT_TRUE(pair.wait_idle());
  EXPECT_TRUE(pair.events_of<machine::event::Error>().empty()) << pair.report();
  const CncSim& sim = pair.sim();
  EXPECT_NEAR(sim.probe_position[2] - sim.work_offset()[2], 6.25, 0.01) << pair.report();
  // 40 mm down from the new zero, then the slow pass to 2 mm below the
  // contact (work Z -9.5).
  std::vector<std::string> probes;
  for (const machine::Notice& notice : pair.notices()) {
    if (notice.text.find("G38.2") != std::string::npos) probes.push_back(notice.text);
  }
  ASSERT_EQ(probes.size(), 2u);
  EXPECT_EQ(probes[0], "G21 G90 G94 G38.2 Z-40 F300");
  EXPECT_NEAR(std::stod(probes[1].substr(probes[1].find('Z') + 1)), -11.5, 0.01) << probes[1];
}

// A jog 5 mm past the end of the travel trips the limit switch, which
// halts the board (alarm 60) until its reset button is pressed. An unlock,
// a reset or a hold of the hub's does nothing to a halted board: each is
// refused with the reason, and nothing is sent, where each was answered as
// done.
TEST(MarlinDriver, AHaltedBoardRefusesWhatOnlyItsResetButtonCanDo) {
  DriverPair pair(profiles::Firmware::marlin);
  ASSERT_TRUE(connect_idle_and_home(pair));
  ASSERT_TRUE(jog_past_the_x_end(pair));
  ASSERT_TRUE(pair.run_until([&] { return pair.has_event<event::Alarm>(); }, 30000, "the halt"));
  EXPECT_EQ(pair.events_of<event::Alarm>().front().code, 60);
  ASSERT_TRUE(pair.machine().board_halted());
  pair.machine().flush_output();
  const std::string halted =
      "Marlin board halted (M112 STOP or serious fault): press its reset button, or switch the power off and on "
      "again, then home the machine again";
  EXPECT_EQ(refusal_text(pair.machine().reset_and_unlock()), halted);
  EXPECT_EQ(refusal_text(pair.machine().reset_controller()), halted);
  EXPECT_EQ(refusal_text(pair.machine().pause_job(machine::PauseMode::Hold)), halted);
  // A STOP of the halted board leaves it halted: the commands said "please
  // wait" of a restart that never comes.
  pair.machine().emergency_stop();
  for (int i = 0; i < 5; ++i) pair.step();
  EXPECT_EQ(refusal_text(pair.machine().reset_and_unlock()), halted);
  EXPECT_EQ(refusal_text(pair.machine().home(std::nullopt)), halted);
  pair.machine().flush_output();
  {
    const vemro::testing::LanguageScope french("fr");
    EXPECT_TRUE(refusal_text(pair.machine().reset_and_unlock()).starts_with("carte Marlin arrêtée (ARRÊT M112"));
  }
  EXPECT_EQ(pair.machine().flush_output(), "");
}

// A Marlin board that restarts by itself mid-job (its reset button, a
// watchdog, a power dip) greets again, its position and G92 offsets gone:
// the job ends, told by the restart, and the machine counts as not homed.
// Before, the job ended for an unknown cause and the hub went on showing
// the machine homed. Neither the link's first greeting nor the one after
// the hub's own quick stop (0x19) is such a restart. Its work zero is
// unknown until a homing: before, the status showed work [0,0,0] and a job
// started at once.
TEST(MarlinDriver, ABoardThatRestartsByItselfMidJobHasLostItsPosition) {
  constexpr std::string_view kWarning =
      "the board restarted by itself: its position and work offsets are lost. Home the machine again ($H) before "
      "any job";
  DriverPair pair(profiles::Firmware::marlin);
  ASSERT_TRUE(connect_idle_and_home(pair));
  machine::Machine& m = pair.machine();
  ASSERT_TRUE(m.reset_controller());
  ASSERT_TRUE(pair.run_until([&] { return pair.events_of<event::ControllerGreeted>().size() == 2; }, 5000,
                             "the greeting after the quick stop"));
  ASSERT_TRUE(pair.wait_idle());
  for (const auto& greeted : pair.events_of<event::ControllerGreeted>()) EXPECT_FALSE(greeted.restart_warning);
  EXPECT_TRUE(m.homed());

  ASSERT_TRUE(restarted_part_way_through_a_job(pair));
  ASSERT_TRUE(pair.run_until([&] { return pair.has_event<event::JobEnded>(); }, 5000, "the end of the job"));

  const auto greetings = pair.events_of<event::ControllerGreeted>();
  ASSERT_EQ(greetings.size(), 3u);
  EXPECT_EQ(greetings.back().restart_warning, std::optional<std::string>(kWarning));
  const auto& events = pair.events();
  const auto restart = std::find_if(events.begin(), events.end(), [](const machine::MachineEvent& e) {
    const auto* greeted = std::get_if<event::ControllerGreeted>(&e);
    return greeted && greeted->restart_warning;
  });
  const auto end = std::find_if(events.begin(), events.end(), [](const machine::MachineEvent& e) {
    return std::holds_alternative<event::JobEnded>(e);
  });
  EXPECT_LT(restart, end) << "the job's end comes after the restart that causes it";
  EXPECT_FALSE(std::get<event::JobEnded>(*end).completed);
  EXPECT_TRUE(pair.has_notice(kWarning));
  EXPECT_FALSE(m.homed());
  EXPECT_TRUE(m.position_lost());
  EXPECT_EQ(m.work_zero_set(), (std::array<bool, 3>{}));
  EXPECT_TRUE(starts_a_job_only_once_homed_again(pair));
}

// Jogs the tool 10, 5 and -2 mm from where it stands and sets the work
// zero of every axis there.
::testing::AssertionResult zeroed_at_10_5_minus_2(DriverPair& pair) {
  if (!pair.machine().jog_step({10, 5, -2, 3000})) return ::testing::AssertionFailure() << "jog refused";
  if (auto idle = pair.wait_idle(); !idle) return idle;
  if (!pair.machine().set_work_zero_axes(true, true, true, 0)) return ::testing::AssertionFailure() << "zero refused";
  return pair.wait_idle();
}

// Marlin runs one command per line: the hub's own lines, which carry
// several, reach the board split, and each runs. A probe sent as
// "G21 G90 G94 G38.2 Z… F…" ran G21 alone, nothing moved, and the hub took
// the unchanged position for the contact.
TEST(MarlinDriver, AZProbeTouchesThePlateWhereItStands) {
  DriverPair pair(profiles::Firmware::marlin);
  ASSERT_TRUE(connect_idle_and_home(pair));
  const Vec3 home = pair.sim().position;
  ASSERT_TRUE(zeroed_at_10_5_minus_2(pair));
  pair.sim().setup.stock_top = home[2] - 20;  // a plate 18 mm below the tool
  machine::ProbeRequest probe;
  probe.travel = 25;
  probe.feed = 300;
  probe.thickness = 0;
  probe.zero_work_system = 0;
  const auto started = probe_once_offset_read(pair, probe, 500);
  ASSERT_TRUE(started) << started.error().text();
  ASSERT_TRUE(pair.run_until([&] { return pair.has_event<event::ProbeResult>(); }, 60000, "the probe result"));
  ASSERT_TRUE(pair.wait_idle());
  EXPECT_TRUE(pair.events_of<event::ProbeResult>().front().success) << pair.report();
  const CncSim& sim = pair.sim();
  EXPECT_NEAR(sim.probe_position[2], home[2] - 20, 0.05) << pair.report();
  EXPECT_NEAR(sim.probe_position[2] - sim.work_offset()[2], 0, 0.05) << "work Z at the contact";
}

// A job's lines as a GRBL controller runs them, each word where GRBL puts
// it: "G90 G0 X5 Y5" moved nothing and "G0 G91 X1 Y1" went to X1 Y1.
TEST(MarlinDriver, AJobOfSeveralWordsPerLineGoesWhereGrblWouldGo) {
  DriverPair pair(profiles::Firmware::marlin);
  ASSERT_TRUE(connect_idle_and_home(pair));
  ASSERT_TRUE(pair.machine().jog_step({50, 50, -20, 3000}));
  ASSERT_TRUE(pair.wait_idle());
  ASSERT_TRUE(pair.machine().set_work_zero_axes(true, true, true, 0));
  ASSERT_TRUE(pair.wait_idle());
  const Vec3 zero = pair.sim().position;
  const std::uint64_t from = pair.sim().trace.end_index();
  ASSERT_TRUE(pair.start_job(
      "G21 G90\nG0 Z5\nG0 X1 Y1\nG90 G0 X5 Y5\nG0 X6 Y6\nG0 G91 X1 Y1\nG90\nG0 X0 Y0\n"));
  ASSERT_TRUE(pair.run_until([&] { return pair.has_event<event::JobEnded>(); }, 60000, "the end of the job"));
  EXPECT_TRUE(pair.events_of<event::JobEnded>().front().completed) << pair.report();
  std::vector<std::array<double, 2>> stops;
  for (const TraceSegment& segment : pair.sim().trace.since(from).segments) {
    const std::array<double, 2> to{segment.to[0] - zero[0], segment.to[1] - zero[1]};
    const bool moved_in_xy = segment.to[0] != segment.from[0] || segment.to[1] != segment.from[1];
    if (moved_in_xy && (stops.empty() || stops.back() != to)) stops.push_back(to);
  }
  const std::vector<std::array<double, 2>> expected{{1, 1}, {5, 5}, {6, 6}, {7, 7}, {0, 0}};
  ASSERT_EQ(stops.size(), expected.size()) << pair.report();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(stops[i][0], expected[i][0], 0.01) << i;
    EXPECT_NEAR(stops[i][1], expected[i][1], 0.01) << i;
  }
}

// A pause with retract raises the tool out of the cut on a board built
// without coordinate systems, as shipped: its lift in machine coordinates
// ("G53 G0 Z…") is written in the board's own coordinates. Before, the
// board ran its G21 alone and the tool stayed in the cut.
TEST(MarlinDriver, APauseWithRetractRaisesTheToolOnABoardWithoutG53) {
  DriverPair pair(profiles::Firmware::marlin);
  ASSERT_FALSE(pair.sim().setup.marlin.cnc_coordinate_systems);
  ASSERT_TRUE(connect_idle_and_home(pair));
  double cutting = 0;
  ASSERT_TRUE(cutting_a_long_job(pair, cutting));
  ASSERT_TRUE(pair.machine().pause_job(machine::PauseMode::FinishAndRaise));
  ASSERT_TRUE(pair.run_until([&] { return pair.sim().position[2] >= cutting + 0.5; }, 8000, "the tool raised"));
  EXPECT_TRUE(pair.events_of<event::Error>().empty()) << pair.report();
}

// A move in machine coordinates goes after an M400 and an M114 that give
// its offset: once the board has taken it, the move is planned, not made,
// and the machine shows "Run" until it ends; a jog meanwhile is refused.
// Before, the first M400 counted as the end, and the board showed "Idle".
TEST(MarlinDriver, AMoveInMachineCoordinatesShowsTheMachineRunningUntilItEnds) {
  DriverPair pair(profiles::Firmware::marlin);
  ASSERT_TRUE(connect_idle_and_home(pair));
  const double x = pair.sim().position[0];
  const double target = x > -pair.sim().travel()[0] / 2 ? x - 100 : x + 100;
  ASSERT_TRUE(pair.machine().send_command(fmt::format("G53 G1 X{} F3000", target)));
  ASSERT_TRUE(pair.run_until(
      [&] {
        return pair.machine().pending().empty() && pair.machine().in_flight().empty() &&
               pair.machine().lines_at_last_report() > pair.machine().lines_at_last_ack();
      },
      5000, "the line answered and a report since"));
  ASSERT_GT(std::abs(pair.sim().position[0] - target), 10) << "the move is already over";
  EXPECT_EQ(pair.status().state.kind, machine::GrblState::Run) << pair.report();
  EXPECT_EQ(refusal_text(pair.machine().jog_step({0, 10, 0, 1000})), "command refused: the machine is not idle (Run)");
  ASSERT_TRUE(pair.wait_idle());
  EXPECT_NEAR(pair.sim().position[0], target, 0.01);
}

// A board built without coordinate systems, as shipped, refuses G55: the
// modes the hub reads back are those the board runs. Before, the
// translator kept G55 in force after the refusal.
TEST(MarlinDriver, AWorkSystemTheBoardRefusesIsNotTakenUp) {
  DriverPair pair(profiles::Firmware::marlin);
  ASSERT_FALSE(pair.sim().setup.marlin.cnc_coordinate_systems);
  ASSERT_TRUE(connect_idle_and_home(pair));
  const Vec3 start = pair.sim().position;
  ASSERT_TRUE(pair.machine().send_command("G55 G0 X0"));
  ASSERT_TRUE(pair.run_until([&] { return pair.has_event<event::Error>(); }, 5000, "the refusal"));
  EXPECT_EQ(pair.events_of<event::Error>().front().text, "command unknown to Marlin: G55") << pair.report();
  ASSERT_TRUE(pair.wait_idle());
  ASSERT_TRUE(pair.machine().send_command("$G"));
  ASSERT_TRUE(pair.wait_idle());
  ASSERT_TRUE(pair.machine().modal_state());
  EXPECT_EQ(pair.machine().modal_state()->work_system, 1);
  EXPECT_EQ(pair.sim().position, start);
}

// Marlin runs the first command of a line alone: "M220 S100 G0 X5" would
// set the feed override and leave X where it is. The line is refused, with
// nothing sent. Before, it went as written and was answered "ok".
TEST(MarlinDriver, AGrblCommandAfterAMarlinOneIsRefused) {
  DriverPair pair(profiles::Firmware::marlin);
  ASSERT_TRUE(connect_idle_and_home(pair));
  const Vec3 start = pair.sim().position;
  ASSERT_TRUE(pair.machine().send_command("M220 S100 G91 G0 X5"));
  ASSERT_TRUE(pair.run_until([&] { return pair.has_event<event::Error>(); }, 5000, "the refusal"));
  EXPECT_EQ(pair.events_of<event::Error>().front().text,
            "Marlin runs one command per line: send M220 on a line of its own");
  ASSERT_TRUE(pair.wait_idle());
  EXPECT_EQ(pair.sim().position, start);
}

// A job ends in M2 or M30, which Marlin does not have as a program end:
// the board gets what a GRBL controller does there, and the job finishes
// with the spindle off. Before, "M2" went as written, answered "Unknown
// command", and the job ended in error.
TEST(MarlinDriver, AJobEndingInAProgramEndFinishesWithTheSpindleOff) {
  for (const std::string_view end : {"M2", "M30"}) {
    SCOPED_TRACE(end);
    DriverPair pair(profiles::Firmware::marlin);
    ASSERT_TRUE(connect_idle_and_home(pair));
    ASSERT_TRUE(pair.machine().set_work_zero_axes(true, true, true, 0));
    ASSERT_TRUE(pair.wait_idle());
    ASSERT_TRUE(pair.start_job(fmt::format("G21 G91\nM3 S1000\nG1 X5 F600\nG1 X-5\n{}\n", end)));
    ASSERT_TRUE(pair.run_until([&] { return pair.has_event<event::JobEnded>(); }, 60000, "the end of the job"));
    EXPECT_TRUE(pair.events_of<event::JobEnded>().front().completed) << pair.report();
    EXPECT_TRUE(pair.events_of<event::Error>().empty()) << pair.report();
    ASSERT_TRUE(pair.wait_idle());
    EXPECT_EQ(pair.sim().spindle_speed(), 0);
    EXPECT_TRUE(pair.sim().absolute);
  }
}

// A CoreXY board counts its motors' steps (A = X + Y, B = X - Y): the
// machine position is read from them, not taken from the work position.
TEST(MarlinDriver, ACoreXyBoardShowsItsMachinePosition) {
  DriverPair pair(profiles::Firmware::marlin);
  pair.sim().setup.marlin.core_xy = true;
  ASSERT_TRUE(connect_idle_and_home(pair));
  const Vec3 home = pair.sim().position;
  ASSERT_TRUE(zeroed_at_10_5_minus_2(pair));
  for (int turn = 0; turn < 150; ++turn) pair.step();  // a position poll since
  EXPECT_TRUE(near(pair.machine_position(), {home[0] + 10, home[1] + 5, home[2] - 2}, 0.05)) << pair.report();
  EXPECT_TRUE(near(pair.work_position(), {0, 0, 0}, 0.05)) << pair.report();
}

// A Marlin board holds through its translator, which keeps every line it
// has not sent until the resume: a line typed while it holds, moving or
// not, is refused rather than answered and run later.
TEST(MarlinDriver, ALineTypedInAHoldIsRefusedAndNothingRunsAtTheResume) {
  DriverPair pair(profiles::Firmware::marlin);
  ASSERT_TRUE(connect_idle_and_home(pair));
  const Vec3 work = pair.sim().work_position();
  ASSERT_TRUE(pair.machine().pause_job(machine::PauseMode::Hold));
  ASSERT_TRUE(pair.run_until([&] { return pair.status().state.kind == machine::GrblState::Hold; }, 30000, "the hold"));
  pair.machine().flush_output();
  for (const std::string_view line : {"G92 X0", "G4 P0.2", "M5", "G0 X1"}) {
    const auto sent = pair.machine().send_command(line);
    ASSERT_FALSE(sent) << line;
    EXPECT_EQ(sent.error().text(), "command refused: the machine is not idle (Hold:0)") << line;
  }
  EXPECT_EQ(pair.machine().flush_output(), "");
  ASSERT_TRUE(pair.resume_job());
  ASSERT_TRUE(pair.wait_idle());
  for (int turn = 0; turn < 50; ++turn) pair.step();
  EXPECT_EQ(pair.sim().work_position(), work);
  EXPECT_EQ(pair.sim().spindle_speed(), 0);
}

// 10,000 lines over a cable that spoils every 97th line: the board asks
// for those again, and every line is answered once.
TEST(MarlinDriver, LongJobCompletesThroughResends) {
  DriverPair pair(profiles::Firmware::marlin);
  ASSERT_TRUE(connect_idle_and_home(pair));
  std::size_t written = 0;
  std::size_t spoiled = 0;
  pair.wire = [&](std::string& bytes) {
    for (std::size_t at = bytes.find('*'); at != std::string::npos; at = bytes.find('*', at + 1)) {
      if (++written % 97 == 0) {
        bytes[at + 1] = bytes[at + 1] == '1' ? '2' : '1';
        ++spoiled;
      }
    }
  };
  constexpr std::size_t kLines = 10'000;
  ASSERT_TRUE(run_zigzag_job(pair, kLines));
  EXPECT_EQ(pair.job_progress()->sent, kLines);
  EXPECT_GT(spoiled, 90u);
  EXPECT_TRUE(pair.events_of<event::Error>().empty()) << pair.report();
}

// Every line of the job is on the board, the marker of its end among them.
bool every_line_sent(DriverPair& pair) {
  const auto* finishing = std::get_if<phase::Finishing>(&pair.machine().job()->phase);
  return finishing && finishing->marker.kind == machine::JobMarker::EndOfJob;
}

// A Marlin board cannot hold the moves it has taken: every pause there lets
// them finish, then raises Z. One asked for once every line of the job is
// on the board does so too, rather than letting the job end; the job ends
// once resumed.
TEST(MarlinDriver, APauseOnceTheWholeJobIsOnTheBoardParksAfterItsMoves) {
  DriverPair pair(profiles::Firmware::marlin);
  ASSERT_TRUE(connect_idle_and_home(pair));
  ASSERT_TRUE(pair.machine().jog_step({50, 50, -20, 3000}));  // room above for the lift
  ASSERT_TRUE(pair.wait_idle());
  const Vec3 start = pair.sim().position;
  ASSERT_TRUE(pair.start_job("G21 G91\nM3 S1000\nG1 X20 F600\nG1 Y20\nG1 X-20\nG1 Y-20\nM5\nG90\n"));
  ASSERT_TRUE(pair.run_until([&] { return every_line_sent(pair); }, 30000, "every line sent"));
  ASSERT_LT(pair.sim().position[1], start[1] + 20) << "the square is still being drawn";

  ASSERT_TRUE(pair.machine().pause_job(machine::PauseMode::Hold));
  ASSERT_TRUE(pair.run_until([&] { return pair.has_event<event::JobPaused>(); }, 30000, "the pause"));
  EXPECT_FALSE(pair.has_event<event::JobEnded>());
  ASSERT_TRUE(pair.wait_idle());
  EXPECT_TRUE(near(pair.machine_position(), {start[0], start[1], start[2] + 10}, 0.01));
  EXPECT_EQ(pair.sim().spindle_speed(), 0);

  ASSERT_TRUE(pair.resume_job());
  ASSERT_TRUE(pair.run_until([&] { return pair.has_event<event::JobEnded>(); }, 30000, "the end of the job"));
  EXPECT_TRUE(pair.events_of<event::JobEnded>().front().completed);
  EXPECT_TRUE(pair.events_of<event::Error>().empty()) << pair.report();
}

// Unhomed, a Marlin board counts from wherever it stood when it started,
// and the top of the travel is not known: a lift there may run into the Z
// switch, which halts the board (the simulated one stands 9 mm below it).
// A pause, or a tool change, of a job on an unhomed board stops where the
// moves end, spindle off and Z where it was, and the resume carries the job
// on to its end. The lift of 10 mm halted the board, and the job was lost.
TEST(MarlinDriver, AParkOnAnUnhomedBoardKeepsZWhereItIsAndTheJobGoesOn) {
  struct Case {
    const char* name;
    std::string job;
    bool pause;  // else the job's own tool change parks it
  };
  const Case cases[] = {
      {"pause", "G21 G91\nM3 S1000\nG1 X10 F600\nG1 Y10\nG1 X-10\nG1 Y-10\nM5\nG90\n", true},
      {"tool change", "G21 G91\nM3 S1000\nG1 X10 F600\nM5\nT2 M6\nM3 S1000\nG1 X-10\nM5\nG90\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DriverPair pair(profiles::Firmware::marlin);
    ASSERT_TRUE(pair.connect());
    ASSERT_TRUE(pair.wait_idle());
    ASSERT_FALSE(pair.machine().homed());
    // A little up and aside, as a user may leave it before a job.
    ASSERT_TRUE(pair.machine().jog_step({1.25, 0, 0.625, 2000}));
    ASSERT_TRUE(pair.wait_idle());
    const Vec3 start = pair.sim().position;
    ASSERT_TRUE(pair.start_job(c.job));
    if (c.pause) {
      ASSERT_TRUE(pair.run_until([&] { return pair.sim().spindle_speed() > 0; }, 10000, "the spindle on"));
      ASSERT_TRUE(pair.machine().pause_job(machine::PauseMode::Hold));
    }
    const auto parked = [&] { return pair.machine().job() && pair.machine().job()->in<phase::Paused>(); };
    ASSERT_TRUE(pair.run_until(parked, 30000, "the park"));
    EXPECT_EQ(pair.has_event<event::JobPaused>(), c.pause);
    EXPECT_EQ(pair.has_event<event::ToolChangePause>(), !c.pause);
    EXPECT_EQ(pair.has_notice("pause: spindle and coolant off, Z left where it was"), c.pause) << pair.report();
    ASSERT_TRUE(pair.wait_idle());
    EXPECT_NEAR(pair.sim().position[2], start[2], 1e-6);
    EXPECT_EQ(pair.sim().spindle_speed(), 0);
    // It holds: nothing moves while it waits.
    const Vec3 held = pair.sim().position;
    pair.run_until([] { return false; }, 2000);
    EXPECT_EQ(pair.sim().position, held);
    EXPECT_TRUE(pair.machine().job()->in<phase::Paused>());

    ASSERT_TRUE(pair.resume_job());
    ASSERT_TRUE(pair.run_until([&] { return pair.has_event<event::JobEnded>(); }, 60000, "the end of the job"));
    EXPECT_TRUE(pair.events_of<event::JobEnded>().front().completed);
    ASSERT_TRUE(pair.wait_idle());
    EXPECT_TRUE(near(pair.machine_position(), {start[0], start[1], start[2]}, 0.01));
    EXPECT_FALSE(pair.machine().board_halted());
    EXPECT_TRUE(pair.events_of<event::Alarm>().empty()) << pair.report();
    EXPECT_TRUE(pair.events_of<event::Error>().empty()) << pair.report();
  }
}

// Unhomed, the board counts from wherever it stood when it started; a
// homing sets where its coordinates lie. Homed while a job is paused, it
// would bring the job back to the numbers of its stop point in the new
// coordinates, somewhere else: the job ran on into the Y switch. Such a
// homing is refused, at `home` and at the console; on a homed board, or
// once the job is over, it goes.
TEST(MarlinDriver, AHomingThatWouldMoveThePausedJobsCoordinatesIsRefused) {
  const std::string refusal =
      "the machine is not homed: homing it now would move its coordinates, and the paused job would resume "
      "elsewhere; abort the job first, or resume it";
  for (const bool homed_first : {false, true}) {
    SCOPED_TRACE(homed_first ? "homed first" : "unhomed");
    DriverPair pair(profiles::Firmware::marlin);
    ASSERT_TRUE(homed_first ? connect_idle_and_home(pair) : pair.connect());
    ASSERT_TRUE(pair.wait_idle());
    // Aside, and down from the top on a homed board, where the park lifts.
    ASSERT_TRUE(pair.machine().jog_step(homed_first ? machine::JogStep{50, 50, -20, 3000}
                                                    : machine::JogStep{1.25, 0, 0.625, 2000}));
    ASSERT_TRUE(pair.wait_idle());
    const Vec3 start = pair.sim().position;
    ASSERT_TRUE(pair.start_job("G21 G91\nM3 S1000\nG1 X10 F600\nG1 Y10\nG1 X-10\nG1 Y-10\nM5\nG90\n"));
    ASSERT_TRUE(pair.run_until([&] { return pair.sim().spindle_speed() > 0; }, 10000, "the spindle on"));
    ASSERT_TRUE(pair.machine().pause_job(machine::PauseMode::Hold));
    const auto parked = [&] { return pair.machine().job() && pair.machine().job()->in<phase::Paused>(); };
    ASSERT_TRUE(pair.run_until(parked, 30000, "the park"));
    ASSERT_TRUE(pair.wait_idle());

    if (homed_first) {
      ASSERT_TRUE(pair.machine().home(std::nullopt));
      ASSERT_TRUE(pair.wait_idle());
    } else {
      const Vec3 held = pair.sim().position;
      EXPECT_EQ(refusal_text(pair.machine().home(std::nullopt)), refusal);
      EXPECT_EQ(refusal_text(pair.machine().home(1)), refusal);
      // Marlin's own G28 is its homing.
      for (const char* line : {"$h", "G28", "g028 x (left end)"}) {
        EXPECT_EQ(refusal_text(pair.machine().send_command(line)), refusal) << line;
      }
      {
        const vemro::testing::LanguageScope french("fr");
        EXPECT_EQ(refusal_text(pair.machine().home(std::nullopt)),
                  "la machine n'a pas fait sa prise d'origine : la faire maintenant déplacerait ses coordonnées, et "
                  "le job en pause reprendrait ailleurs ; abandonnez d'abord le job, ou reprenez-le");
      }
      pair.run_until([] { return false; }, 1000);
      EXPECT_EQ(pair.sim().position, held);
      EXPECT_EQ(pair.sim().homed, (std::array<bool, 3>{}));
    }

    ASSERT_TRUE(pair.resume_job());
    ASSERT_TRUE(pair.run_until([&] { return pair.has_event<event::JobEnded>(); }, 60000, "the end of the job"));
    EXPECT_TRUE(pair.events_of<event::JobEnded>().front().completed);
    ASSERT_TRUE(pair.wait_idle());
    EXPECT_TRUE(near(pair.machine_position(), start, 0.01));
    EXPECT_TRUE(pair.events_of<event::Alarm>().empty()) << pair.report();
    ASSERT_TRUE(pair.machine().home(std::nullopt));
    ASSERT_TRUE(pair.wait_idle());
    EXPECT_EQ(pair.sim().homed, (std::array<bool, 3>{true, true, true}));
  }
}

// Marlin's homing drops the homed axes' G92 shift, the work zero a job
// parked by a pause keeps until it resumes. Homed again there on a homed
// board, the job came back to the numbers of its stop point around the
// machine's origin: it ran on into the switches and the board halted. Such
// a homing is refused while the axes it homes have a work zero, and the
// job goes on where it stopped; one of an axis without a work zero goes.
TEST(MarlinDriver, AHomingThatWouldDropThePausedJobsWorkZeroIsRefused) {
  const std::string refusal =
      "on Marlin, homing drops the work zero (G92) of the axes: the paused job would resume elsewhere; abort the "
      "job first, or resume it";
  DriverPair pair(profiles::Firmware::marlin);
  machine::Machine& m = pair.machine();
  ASSERT_TRUE(connect_idle_and_home(pair));
  ASSERT_TRUE(m.jog_step({50, 50, -20, 3000}));
  ASSERT_TRUE(pair.wait_idle());
  ASSERT_TRUE(m.set_work_zero_axes(true, true, false, 0));
  ASSERT_TRUE(pair.wait_idle());
  const Vec3 zero = pair.sim().position;
  ASSERT_TRUE(pair.start_job("G21 G90\nM3 S1000\nG1 X10 F600\nG1 Y10\nG1 X0\nG1 Y0\nG1 X5 Y5\nM5\n"));
  ASSERT_TRUE(pair.run_until([&] { return pair.sim().spindle_speed() > 0; }, 10000, "the spindle on"));
  ASSERT_TRUE(m.pause_job(machine::PauseMode::Hold));
  const auto parked = [&] { return m.job() && m.job()->in<phase::Paused>(); };
  ASSERT_TRUE(pair.run_until(parked, 30000, "the park"));
  ASSERT_TRUE(pair.wait_idle());

  const Vec3 held = pair.sim().position;
  EXPECT_EQ(refusal_text(m.home(std::nullopt)), refusal);
  EXPECT_EQ(refusal_text(m.home(1)), refusal);
  EXPECT_EQ(refusal_text(m.send_command("$H")), refusal);
  {
    const vemro::testing::LanguageScope french("fr");
    EXPECT_EQ(refusal_text(m.home(0)),
              "sur Marlin, la prise d'origine efface le zéro pièce (G92) des axes : le job en pause reprendrait "
              "ailleurs ; abandonnez d'abord le job, ou reprenez-le");
  }
  pair.run_until([] { return false; }, 1000);
  EXPECT_EQ(pair.sim().position, held);
  // Z keeps no work zero of its own here: its homing drops nothing.
  ASSERT_TRUE(m.home(2)) << pair.report();
  ASSERT_TRUE(pair.wait_idle());

  ASSERT_TRUE(pair.resume_job());
  ASSERT_TRUE(pair.run_until([&] { return pair.has_event<event::JobEnded>(); }, 60000, "the end of the job"));
  EXPECT_TRUE(pair.events_of<event::JobEnded>().front().completed);
  ASSERT_TRUE(pair.wait_idle());
  EXPECT_NEAR(pair.sim().position[0], zero[0] + 5, 0.01) << pair.report();
  EXPECT_NEAR(pair.sim().position[1], zero[1] + 5, 0.01) << pair.report();
  EXPECT_TRUE(pair.events_of<event::Alarm>().empty()) << pair.report();
}

// A job waits parked by a pause, in the middle of the travel; the user jogs
// X by 2 mm and zeroes it there. The job would come back to the numbers of
// its stop point on the new zero: it ran 90 mm along X into the switch, the
// board halted and the job was lost; a Marlin board reports no travel the
// hub could check the resume against. As GRBL refuses a zero in its feed
// hold, the zero is refused, nothing reaching the board, and the job goes
// on where it stopped.
TEST(MarlinDriver, AZeroWhileAJobIsPausedIsRefusedAndTheJobGoesOnWhereItStopped) {
  const catalogue::CatalogEntry* entry = catalogue::lookup("snapmaker-2-a350-cnc-50w");
  ASSERT_NE(entry, nullptr);
  DriverPair pair(entry->to_profile());
  machine::Machine& m = pair.machine();
  ASSERT_TRUE(connect_idle_and_home(pair));
  ASSERT_TRUE(m.jog_step({100, 100, -20, 3000}));
  ASSERT_TRUE(pair.wait_idle());
  const Vec3 start = pair.sim().position;
  std::string squares = "G21 G91\nM3 S1000\n";
  for (int i = 0; i < 4; ++i) squares += "G1 X20 F600\nG1 Y20\nG1 X-20\nG1 Y-20\n";
  squares += "M5\nG90\n";
  ASSERT_TRUE(pair.start_job(squares));
  ASSERT_TRUE(pair.run_until([&] { return pair.job_progress()->acked >= 6; }, 30000, "the squares under way"));
  ASSERT_TRUE(m.pause_job(machine::PauseMode::Hold));
  const auto parked = [&] { return m.job() && m.job()->in<phase::Paused>(); };
  ASSERT_TRUE(pair.run_until(parked, 30000, "the park"));
  ASSERT_TRUE(pair.wait_idle());
  ASSERT_TRUE(m.jog_step({2, 0, 0, 600}));
  ASSERT_TRUE(pair.wait_idle());

  m.flush_output();
  const std::string refusal =
      "the job is paused: moving the work zero now would make it resume elsewhere; abort the job first, or resume it";
  EXPECT_EQ(refusal_text(m.set_work_zero_axes(true, false, false, machine::kActiveWorkSystem)), refusal);
  EXPECT_EQ(refusal_text(m.send_command("G92 X0")), refusal);
  EXPECT_EQ(m.flush_output(), "");
  {
    const vemro::testing::LanguageScope french("fr");
    EXPECT_EQ(refusal_text(m.set_work_zero_axes(true, false, false, machine::kActiveWorkSystem)),
              "le job est en pause : déplacer le zéro pièce maintenant le ferait reprendre ailleurs ; abandonnez "
              "d'abord le job, ou reprenez-le");
  }

  ASSERT_TRUE(pair.resume_job());
  ASSERT_TRUE(pair.run_until([&] { return pair.has_event<event::JobEnded>(); }, 120000, "the end of the job"));
  EXPECT_TRUE(pair.events_of<event::JobEnded>().front().completed);
  ASSERT_TRUE(pair.wait_idle());
  EXPECT_TRUE(near(pair.machine_position(), start, 0.01));
  EXPECT_FALSE(m.board_halted());
  EXPECT_TRUE(pair.events_of<event::Alarm>().empty()) << pair.report();
}

// After a reset the hub reads the board's settings again; a hold that comes
// meanwhile keeps that reading back until the resume. The machine position,
// which the translator takes from the board's step counts, keeps the steps
// per unit read before: it showed the work position, offsets gone.
TEST(MarlinDriver, TheMachinePositionHoldsWhileTheSettingsAreReadAgain) {
  DriverPair pair(profiles::Firmware::marlin);
  ASSERT_TRUE(connect_idle_and_home(pair));
  ASSERT_TRUE(pair.machine().jog_step({50, 40, -10, 3000}));
  ASSERT_TRUE(pair.wait_idle());
  ASSERT_TRUE(pair.machine().set_work_zero_axes(true, true, true, 0));
  ASSERT_TRUE(pair.run_until([&] { return pair.work_position() && std::abs((*pair.work_position())[0]) < 1e-6; }, 5000,
                             "the zero"));
  // After the reset the hub asks the board's version (M115), then its
  // settings (M503): the hold comes between the two.
  bool version_asked = false;
  pair.wire = [&](std::string& out) { version_asked = version_asked || out.find("M115") != std::string::npos; };
  ASSERT_TRUE(pair.machine().reset_controller());
  ASSERT_TRUE(pair.run_until([&] { return version_asked; }, 5000, "the version asked again"));
  ASSERT_TRUE(pair.machine().pause_job(machine::PauseMode::Hold));
  for (int i = 0; i < 20; ++i) {
    pair.run_until([] { return false; }, 100);
    ASSERT_TRUE(pair.machine_position());
    EXPECT_TRUE(near(*pair.machine_position(), pair.sim().position, 0.01)) << i << pair.report();
  }
}

// A quick stop (a reset, or a jog's cancel) that reaches the board while
// the jog's move is on the wire: the board runs the stop as it receives it,
// and the move after it. A second stop follows the move's "ok", so the jog
// of 10 mm ends soon after it starts, where it went its whole length.
TEST(MarlinDriver, AMoveOnTheWireWhenTheQuickStopGoesIsStoppedOnceTheBoardTakesIt) {
  struct Case {
    const char* name;
    void (*stop)(machine::Machine&);
  };
  const Case cases[] = {
      {"reset", [](machine::Machine& m) { ASSERT_TRUE(m.reset_controller()); }},
      {"jog cancel", [](machine::Machine& m) { m.cancel_jog(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DriverPair pair(profiles::Firmware::marlin);
    ASSERT_TRUE(connect_idle_and_home(pair));
    ASSERT_TRUE(pair.machine().jog_step({50, 50, -5, 3000}));
    ASSERT_TRUE(pair.wait_idle());
    const Vec3 start = pair.sim().position;
    bool stopped = false;
    pair.wire = [&](std::string& out) {
      if (stopped || out.find("G1 X10") == std::string::npos) return;
      stopped = true;
      c.stop(pair.machine());
      out += pair.machine().flush_output();  // the stop goes with the move
    };
    ASSERT_TRUE(pair.machine().jog_step({10, 0, 0, 2000}));
    ASSERT_TRUE(pair.run_until([&] { return stopped; }, 3000, "the jog's move on the wire"));
    pair.run_until([] { return false; }, 3000);  // ten times the jog's length
    ASSERT_TRUE(pair.wait_idle(10000));
    EXPECT_LT(pair.sim().position[0] - start[0], 0.5) << pair.report();
    EXPECT_TRUE(near(pair.machine_position(), pair.sim().position, 0.01));
    // And the machine moves again as asked.
    const double x = pair.sim().position[0];
    ASSERT_TRUE(pair.machine().jog_step({1, 0, 0, 500}));
    ASSERT_TRUE(pair.wait_idle());
    EXPECT_NEAR(pair.sim().position[0], x + 1, 1e-6);
  }
}

// A Marlin board takes a move typed at the console while a job is parked
// as GRBL does; Marlin's pause parks once every line sent has run, so the
// job's last line may be behind it. The resume sent at once, before a
// report showed the move, made the way back from the stop point itself:
// nothing brought the tool back, and the job finished 1 mm and 0.5 mm off
// where its program ends. The resume now waits for a report of the move.
TEST(MarlinDriver, AResumeRightAfterAMoveTypedInTheParkComesBackToTheStopPoint) {
  DriverPair pair(profiles::Firmware::marlin);
  ASSERT_TRUE(pair.connect());
  ASSERT_TRUE(pair.wait_idle());
  const Vec3 start = pair.sim().position;
  ASSERT_TRUE(pair.start_job("G21 G90 G94\nM3 S1000\nG1 F600\nG1 X1 Y1 Z0\nG1 X4 Y1 Z0\nG1 X4 Y2 Z0\nM5\n"));
  ASSERT_TRUE(pair.run_until([&] { return every_line_sent(pair); }, 30000, "every line sent"));
  ASSERT_TRUE(pair.machine().pause_job(machine::PauseMode::Hold));
  const auto parked = [&] { return pair.machine().job() && pair.machine().job()->in<phase::Paused>(); };
  ASSERT_TRUE(pair.run_until(parked, 30000, "the park"));
  ASSERT_TRUE(pair.wait_idle());

  ASSERT_TRUE(pair.machine().send_command("G91 G0 X1 Y0.5"));
  if (const auto resumed = pair.resume_job(); !resumed) {
    EXPECT_TRUE(std::string_view(resumed.message())
                    .starts_with("resume refused: command refused: the machine is not idle (Run)"));
    ASSERT_TRUE(pair.wait_idle());
    ASSERT_TRUE(pair.resume_job()) << pair.report();
  }
  ASSERT_TRUE(pair.run_until([&] { return pair.has_event<event::JobEnded>(); }, 60000, "the end of the job"));
  EXPECT_TRUE(pair.events_of<event::JobEnded>().front().completed);
  ASSERT_TRUE(pair.wait_idle());
  EXPECT_NEAR(pair.sim().position[0] - start[0], 4, 0.01) << pair.report();
  EXPECT_NEAR(pair.sim().position[1] - start[1], 2, 0.01);
}

}  // namespace
}  // namespace vemro::virt::testing

namespace vemro::virt::testing {
namespace {

namespace event = machine::event;

// A pair whose board is of `build`, connected, idle, homed and zeroed in
// the middle of the travel, 10 mm below the top.
::testing::AssertionResult ready_on(DriverPair& pair, const MarlinBuild& build) {
  pair.sim().setup.marlin = build;
  if (auto homed = connect_idle_and_home(pair); !homed) return homed;
  if (!pair.machine().jog_step({100, 60, -10, 3000})) return ::testing::AssertionFailure() << "jog refused";
  if (auto idle = pair.wait_idle(); !idle) return idle;
  if (!pair.machine().set_work_zero_axes(true, true, true, 0)) return ::testing::AssertionFailure() << "zero refused";
  return pair.wait_idle();
}

// `moves` moves of 10 mm at F600, to and fro along X, 1 s each.
std::string to_and_fro(int moves) {
  std::string job = "G21 G90\nG0 Z1\n";
  for (int i = 0; i < moves; ++i) job += i % 2 ? "G1 X0 F600\n" : "G1 X10 F600\n";
  return job;
}

// Keeps the board's lines as it receives them, unframed, in `lines`.
void record_received_lines(DriverPair& pair, std::vector<std::string>& lines) {
  pair.wire = [&lines](std::string& out) {
    for (std::size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string_view line = std::string_view(out).substr(start, end - start);
      if (line.starts_with('N')) line = line.substr(line.find(' ') + 1, line.rfind('*') - line.find(' ') - 1);
      lines.emplace_back(line);
    }
  };
}

// The translator waits for the moves (M400) only where the machine is
// meant to come to rest: between a job's moves it drained the planner, and
// the machine stopped at every joint (22 M400 in a job of 40 moves).
TEST(MarlinDriver, AJobStreamsWithoutWaitingForItsMovesBetweenThem) {
  DriverPair pair(profiles::Firmware::marlin);
  ASSERT_TRUE(ready_on(pair, MarlinBuild::cnc()));
  std::vector<std::string> lines;
  record_received_lines(pair, lines);
  ASSERT_TRUE(pair.start_job(to_and_fro(40)));
  ASSERT_TRUE(pair.run_until([&] { return pair.has_event<event::JobEnded>(); }, 120000, "the end of the job"));
  EXPECT_TRUE(pair.events_of<event::JobEnded>().front().completed) << pair.report();
  const auto first = std::find(lines.begin(), lines.end(), "G1 X10 F600");
  const auto last = std::find(lines.rbegin(), lines.rend(), "G1 X0 F600").base();
  ASSERT_LT(first, last);
  EXPECT_LE(std::count(first, last, "M400"), 1) << pair.report();
}

// Without the emergency parser the board reads M112 after the line before
// it; the translator keeps one line ahead and none of its own M400, so a
// STOP 4 s into a job of 1 s moves halts the board within the move under
// way, and the status shows no halt before the board's own line, but a
// STOP on its way. With the parser the board halts as M112 arrives.
TEST(MarlinDriver, AStopReachesABoardWithoutTheEmergencyParserWithinAMove) {
  for (const bool parser : {false, true}) {
    SCOPED_TRACE(parser ? "with the emergency parser" : "without");
    DriverPair pair(profiles::Firmware::marlin);
    MarlinBuild build;  // as shipped
    build.emergency_parser = parser;
    ASSERT_TRUE(ready_on(pair, build));
    const auto halted = [&] { return std::get<MarlinSim>(pair.board()).halted(); };
    ASSERT_TRUE(pair.start_job(to_and_fro(40)));
    const std::uint64_t started = pair.now();
    ASSERT_TRUE(pair.run_until([&] { return pair.now() >= started + 4000; }, 5000, "4 s of the job"));
    pair.machine().emergency_stop();
    const std::uint64_t stopped = pair.now();
    EXPECT_EQ(pair.machine().stop_on_its_way(), !parser);
    while (!halted() && pair.now() < stopped + 10000) {
      EXPECT_FALSE(pair.machine().board_halted());
      EXPECT_TRUE(pair.events_of<event::Alarm>().empty());
      EXPECT_EQ(pair.machine().stop_on_its_way(), !parser);
      pair.step();
    }
    ASSERT_TRUE(halted()) << pair.report();
    EXPECT_LE(pair.now() - stopped, parser ? DriverPair::kTurnMs : 2500u);
    ASSERT_TRUE(pair.run_until([&] { return pair.machine().board_halted(); }, 1000, "the halt shown"));
    EXPECT_FALSE(pair.machine().stop_on_its_way());
  }
}

// A dwell holds a STOP read in turn for as long as it lasts (GRBL's P is
// in seconds, where a Marlin user types milliseconds: "G4 P8000" is over
// two hours): on a board without the emergency parser it goes in pieces
// of half a second, and a STOP during it halts the board within a piece.
TEST(MarlinDriver, ADwellHoldsAStopOnABoardWithoutTheEmergencyParserForHalfASecondAtMost) {
  DriverPair pair(profiles::Firmware::marlin);
  ASSERT_TRUE(ready_on(pair, MarlinBuild{}));  // as shipped
  std::vector<std::string> lines;
  record_received_lines(pair, lines);
  ASSERT_TRUE(pair.machine().send_command("G4 P1.2"));
  ASSERT_TRUE(pair.run_until([&] { return std::ranges::count(lines, "G4 P200") == 1; }, 3000, "the last piece"));
  EXPECT_EQ(std::ranges::count(lines, "G4 P500"), 2);
  ASSERT_TRUE(pair.wait_idle());

  ASSERT_TRUE(pair.machine().send_command("G4 P6"));
  const std::uint64_t sent = pair.now();
  ASSERT_TRUE(pair.run_until([&] { return pair.now() >= sent + 1500; }, 3000, "the dwell under way"));
  pair.machine().emergency_stop();
  const std::uint64_t stopped = pair.now();
  ASSERT_TRUE(pair.run_until([&] { return std::get<MarlinSim>(pair.board()).halted(); }, 8000, "the halt"));
  EXPECT_LE(pair.now() - stopped, 600u) << pair.report();
}

// Marlin runs a job's spindle, coolant or dwell line only once every
// planned move has run: in the board's hands it held a STOP read in turn
// behind all of them (up to 15 moves of 1 s here). On a board without the
// emergency parser the translator holds such a line until the planned
// moves have run by its own reckoning, and a STOP meanwhile halts the
// board within the move under way; the line reaches the board with the
// planner run dry. With the parser nothing changes: the line follows the
// last move at once.
TEST(MarlinDriver, AStopDuringAJobsTailHaltsABoardWithoutTheEmergencyParserWithinAMove) {
  const std::string job = "M3 S1000\n" + to_and_fro(40) + "M5\nM30\n";
  for (const bool parser : {false, true}) {
    SCOPED_TRACE(parser ? "with the emergency parser" : "without");
    MarlinBuild build = MarlinBuild::cnc();
    build.emergency_parser = parser;
    {
      DriverPair pair(profiles::Firmware::marlin);
      ASSERT_TRUE(ready_on(pair, build));
      std::optional<std::size_t> planned_at_m5;  // blocks in the board's planner as M5 reaches it
      pair.wire = [&](std::string& out) {
        if (!planned_at_m5 && out.find(" M5*") != std::string::npos) planned_at_m5 = pair.sim().planner.size();
      };
      ASSERT_TRUE(pair.start_job(job));
      ASSERT_TRUE(pair.run_until([&] { return pair.has_event<event::JobEnded>(); }, 120000, "the end of the job"));
      EXPECT_TRUE(pair.events_of<event::JobEnded>().front().completed) << pair.report();
      ASSERT_TRUE(planned_at_m5);
      if (parser) {
        EXPECT_GT(*planned_at_m5, 10u);
      } else {
        EXPECT_EQ(*planned_at_m5, 0u);
      }
    }
    if (parser) continue;
    DriverPair pair(profiles::Firmware::marlin);
    ASSERT_TRUE(ready_on(pair, build));
    ASSERT_TRUE(pair.start_job(job));
    // Every move is on the board, 12 s of them still to run.
    ASSERT_TRUE(pair.run_until([&] { return pair.job_progress() && pair.job_progress()->acked >= 43; }, 120000,
                               "the job's last move planned"));
    const std::uint64_t planned = pair.now();
    ASSERT_TRUE(pair.run_until([&] { return pair.now() >= planned + 3000; }, 4000, "3 s of the job's tail"));
    ASSERT_GT(pair.sim().planner.size(), 5u);
    pair.machine().emergency_stop();
    const std::uint64_t stopped = pair.now();
    const auto halted = [&] { return std::get<MarlinSim>(pair.board()).halted(); };
    ASSERT_TRUE(pair.run_until(halted, 20000, "the board's halt")) << pair.report();
    EXPECT_LE(pair.now() - stopped, 1200u);  // one move of 10 mm at F600, its acceleration and stop
  }
}

// The build is read at connect: a board without the emergency parser is
// told once, on the console and in the greeting's warning.
TEST(MarlinDriver, ABoardWithoutTheEmergencyParserIsToldAtConnect) {
  constexpr std::string_view kWarning =
      "this Marlin board is built without the emergency parser (EMERGENCY_PARSER): it reads a STOP (M112) in turn, "
      "once the line it holds is done: up to one move later. Build its firmware with EMERGENCY_PARSER for a STOP at "
      "once";
  for (const bool parser : {false, true}) {
    DriverPair pair(profiles::Firmware::marlin);
    pair.sim().setup.marlin.emergency_parser = parser;
    ASSERT_TRUE(connect_idle_and_home(pair));
    ASSERT_TRUE(pair.machine().reset_controller());
    ASSERT_TRUE(pair.run_until([&] { return pair.events_of<event::ControllerGreeted>().size() == 2; }, 5000,
                               "the greeting after the quick stop"));
    const auto greetings = pair.events_of<event::ControllerGreeted>();
    ASSERT_EQ(greetings.size(), 2u);
    EXPECT_EQ(greetings[0].build_warning, parser ? std::nullopt : std::optional<std::string>(kWarning));
    EXPECT_EQ(greetings[1].build_warning, std::nullopt);
    EXPECT_EQ(pair.has_notice(kWarning), !parser);
  }
}

// A board running a job of its own card when the hub connects is not sent
// the greeting's M5 and M9, which stopped its spindle mid-cut: its answer
// to M27 tells. Its build is then learned from the first M5 or M9 it
// answers "Unknown command", which goes as nothing: a later job's end on a
// board without a spindle completes, and a job's M3 is refused at its
// start. A board without a card reader, or running nothing, is asked.
TEST(MarlinDriver, ConnectingToABoardRunningItsOwnJobLeavesItsSpindleRunning) {
  struct Case {
    const char* name;
    bool card_reader;
    bool running;
    bool cutter;
  };
  constexpr Case kCases[] = {
      {"no card reader", false, false, true},
      {"a card reader, no job", true, false, true},
      {"a job of its card", true, true, true},
      {"a job of its card, shipped build", true, true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    DriverPair pair(profiles::Firmware::marlin);
    MarlinBuild build = c.cutter ? MarlinBuild::cnc() : MarlinBuild{};
    build.sd_card = c.card_reader;
    pair.sim().setup.marlin = build;
    std::string file = c.cutter ? "G21 G90\nM3 S1000\n" : "G21 G90\n";
    for (int i = 0; i < 40; ++i) file += i % 2 ? "G1 X10 F600\n" : "G1 X20 F600\n";
    pair.sim().setup.sd_files = {{"job.nc", file + (c.cutter ? "M5\n" : "")}};
    auto& board = std::get<MarlinSim>(pair.board());
    if (c.running) {
      ASSERT_TRUE(board.start_card_job(pair.sim(), "job.nc"));
    }
    std::vector<std::string> lines;
    record_received_lines(pair, lines);
    ASSERT_TRUE(pair.connect(30000));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "M5"), c.running ? 0 : 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "M9"), c.running ? 0 : 1);
    EXPECT_EQ(board.card_job_running(), c.running);
    EXPECT_EQ(pair.sim().spindle_dir, c.running && c.cutter ? 1 : 0);
    if (c.cutter) continue;
    ASSERT_TRUE(pair.run_until([&] { return !board.card_job_running(); }, 60000, "the end of the board's job"));
    ASSERT_TRUE(ready_on(pair, build));
    ASSERT_TRUE(pair.start_job("G21\nG90\nG0 Z5\nG0 X5 Y5\nM30\n"));
    ASSERT_TRUE(pair.run_until([&] { return pair.has_event<event::JobEnded>(); }, 60000, "the end of the job"));
    EXPECT_TRUE(pair.events_of<event::JobEnded>().front().completed) << pair.report();
    EXPECT_TRUE(pair.events_of<event::Error>().empty()) << pair.report();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "M5"), 1);  // the program end's, answered unknown
    ASSERT_TRUE(pair.wait_idle());
    machine::Machine& m = pair.machine();
    const auto prompt = m.ask_confirmation(machine::ConfirmAction::StartJob);
    const auto start = m.start_job("G21 G90\nM3 S1000\nG1 X5 F600\n", prompt.token, machine::ConfirmAction::StartJob, {});
    ASSERT_FALSE(start);
    EXPECT_NE(start.error().text().find("“M3 S1000”: the board is built without a spindle"), std::string::npos)
        << start.error().text();
  }
}

// GRBL's G28 goes to a stored position; Marlin's homes the axis and drops
// its work zero: "G28 G91 Z0" then the plunge cut 2 mm higher than GRBL's,
// and the job was reported finished. The start is refused naming the
// line, nothing sent; at the console the line is refused with what to use.
// Marlin homes on G28 whatever follows it: GRBL's G28.1 (store the position)
// and a line GRBL cannot read ("G28 X", which went as written, a line of
// Marlin's own) homed the board too, the hub's work zero left wrong.
TEST(MarlinDriver, GrblsG28NeverReachesTheBoard) {
  DriverPair pair(profiles::Firmware::marlin);
  ASSERT_TRUE(ready_on(pair, MarlinBuild::cnc()));
  ASSERT_TRUE(pair.machine().jog_step({0, 0, -2, 600}));
  ASSERT_TRUE(pair.wait_idle());
  ASSERT_TRUE(pair.machine().set_work_zero_axes(false, false, true, 0));
  ASSERT_TRUE(pair.wait_idle());
  std::vector<std::string> lines;
  record_received_lines(pair, lines);
  machine::Machine& m = pair.machine();
  for (const auto& [job, named] :
       {std::pair{"G21 G90\nG0 Z1\nG1 X10 F600\nG28 G91 Z0\nG90\nG0 X8\nG1 Z-1 F300\n", "“G28 G91 Z0”"},
        std::pair{"G21 G90\nG28.1\nG1 X10 F600\n", "“G28.1”"}}) {
    const auto prompt = m.ask_confirmation(machine::ConfirmAction::StartJob);
    const auto start = m.start_job(job, prompt.token, machine::ConfirmAction::StartJob, {});
    ASSERT_FALSE(start);
    EXPECT_NE(start.error().text().find(std::string(named) + ": on Marlin, G28 homes the axis and drops its work zero"),
              std::string::npos)
        << start.error().text();
  }
  for (const std::string_view line : {"G28 G91 Z0", "G30", "g28", "G28 X", "G28.1", "G 30", "G 2 8", "G0 28", "G 3 0"}) {
    ASSERT_TRUE(m.send_command(line)) << line;
    ASSERT_TRUE(pair.run_until([&] { return pair.has_event<event::Error>(); }, 5000, "the refusal"));
    EXPECT_EQ(pair.events_of<event::Error>().back().text,
              "Marlin's G28 homes the machine (and drops the axis's work zero) and its G30 probes the bed, where "
              "GRBL's go to a stored position: home with the home command ($H), and go to a machine position with "
              "G53 G0")
        << line;
    ASSERT_TRUE(pair.wait_idle());
  }
  pair.run_until([] { return false; }, 500);
  for (const auto& line : lines) EXPECT_FALSE(line.starts_with("G28") || line.starts_with("G30")) << line;
}

// Marlin's parser skips a line number and the blanks after a command's
// letter: "M 28 X1" and "N10 M28 X1" are its M28, which makes the board
// write every later line to a card file, a STOP's M112 included on a board
// without the emergency parser. They went at the console and in a macro of
// the board's own, and a job holding one passed its start.
TEST(MarlinDriver, ACardWriteNeverReachesTheBoardHoweverItIsSpelt) {
  DriverPair pair(profiles::Firmware::marlin);
  ASSERT_TRUE(ready_on(pair, MarlinBuild::cnc()));
  std::vector<std::string> lines;
  record_received_lines(pair, lines);
  machine::Machine& m = pair.machine();
  const auto prompt = m.ask_confirmation(machine::ConfirmAction::StartJob);
  const auto start = m.start_job("G21 G90\nG0 X1\nN7 M 28 X1\nG0 X2\n", prompt.token,
                                 machine::ConfirmAction::StartJob, {});
  ASSERT_FALSE(start);
  EXPECT_NE(start.error().text().find("“N7 M 28 X1”: on Marlin, M28 makes the board write the lines that follow"),
            std::string::npos)
      << start.error().text();
  for (const std::string_view line : {"M 28 X1", "M\t28 X1", "N10 M28 X1", "N1M28 X1", "M810 G0 X1|m 28 f"}) {
    ASSERT_TRUE(m.send_command(line)) << line;
    ASSERT_TRUE(pair.run_until([&] { return pair.has_event<event::Error>(); }, 5000, "the refusal"));
    EXPECT_EQ(pair.events_of<event::Error>().back().text,
              "Marlin's M28 makes the board write the lines that follow to a file of its SD card instead of running "
              "them, until M29, a STOP included on a board without the emergency parser: it is not sent")
        << line;
    ASSERT_TRUE(pair.wait_idle());
  }
  pair.run_until([] { return false; }, 500);
  for (const auto& line : lines) {
    EXPECT_EQ(gcode::marlin_command(line).value_or(gcode::MarlinCommand{}).code == 28 ||
                  line.find("M810") != std::string::npos,
              false)
        << line;
  }
}

// A board built without a spindle or coolant answers M5 and M9 "Unknown
// command": the program's own end and a job's M9 on such a board stop what
// does not run and go as nothing, as on GRBL; a job that would start what
// the board lacks is refused at its start, naming the line and the
// feature. Before, such jobs ended "interrupted" on the board's answer.
TEST(MarlinDriver, WhatTheBoardLacksIsNothingToStopAndRefusedToStart) {
  struct Case {
    const char* name;
    MarlinBuild build;
    std::string job;
    std::string_view refusal;  // empty: the job completes
  };
  MarlinBuild no_coolant = MarlinBuild::cnc();
  no_coolant.coolant = false;
  const Case cases[] = {
      {"shipped, program end", {}, "G21\nG90\nG0 Z5\nG0 X5 Y5\nM30\n", ""},
      {"shipped, the job's M5 and M9", {}, "G21 G90\nG0 Z5\nM5 M9\nG0 X5 Y5\nM5\nM2\n", ""},
      {"no coolant, M9 between moves", no_coolant, "G21 G90\nM3 S1000\nG1 X5 F600\nM9\nG1 X0\nM5\n", ""},
      {"shipped, M3", {}, "G21 G90\nG0 Z5\nM3 S1000\nG1 X5 F600\n",
       "“M3 S1000”: the board is built without a spindle (M3, M4 and M5 are unknown to it)"},
      {"no coolant, M8", no_coolant, "G21 G90\nM3 S1000\nM8\nG1 X5 F600\n",
       "“M8”: the board is built without coolant (M7, M8 and M9 are unknown to it)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DriverPair pair(profiles::Firmware::marlin);
    ASSERT_TRUE(ready_on(pair, c.build));
    if (!c.refusal.empty()) {
      machine::Machine& m = pair.machine();
      m.flush_output();
      const auto prompt = m.ask_confirmation(machine::ConfirmAction::StartJob);
      const auto start = m.start_job(c.job, prompt.token, machine::ConfirmAction::StartJob, {});
      ASSERT_FALSE(start);
      EXPECT_NE(start.error().text().find(c.refusal), std::string::npos) << start.error().text();
      EXPECT_EQ(m.flush_output(), "");
      continue;
    }
    ASSERT_TRUE(pair.start_job(c.job));
    ASSERT_TRUE(pair.run_until([&] { return pair.has_event<event::JobEnded>(); }, 60000, "the end of the job"));
    EXPECT_TRUE(pair.events_of<event::JobEnded>().front().completed) << pair.report();
    EXPECT_TRUE(pair.events_of<event::Error>().empty()) << pair.report();
  }
}

}  // namespace
}  // namespace vemro::virt::testing
