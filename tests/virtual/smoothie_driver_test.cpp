// The real driver and its Smoothieware translator against the simulated
// Smoothieware board, in memory.
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "machine/machine_event.hpp"
#include "virtual/driver_pair.hpp"
#include "virtual/sd_card.hpp"

namespace vemro::virt::testing {
namespace {

namespace event = machine::event;

TEST(SmoothieDriver, GreetsJogsAndHomes) {
  DriverPair pair(profiles::Firmware::smoothieware);
  ASSERT_TRUE(connect_idle_and_home(pair));
  EXPECT_EQ(pair.machine().version(), "Smoothieware edge-vemro0");
  EXPECT_EQ(pair.machine().controller_kind(), machine::ControllerKind::Smoothieware);
  EXPECT_TRUE(pair.machine().homed());
  EXPECT_EQ(pair.sim().homed, (std::array<bool, 3>{true, true, true}));
  const Vec3 homed = pair.sim().position;
  ASSERT_TRUE(near(pair.machine_position(), homed, 0.001));

  ASSERT_TRUE(pair.machine().jog_step({12.5, 40, -7.25, 800}));
  ASSERT_TRUE(pair.wait_idle());
  EXPECT_TRUE(near(pair.machine_position(), {homed[0] + 12.5, homed[1] + 40, homed[2] - 7.25}, 0.001));
  EXPECT_TRUE(near(pair.machine_position(), pair.sim().position, 0.001));
  EXPECT_TRUE(pair.events_of<event::Error>().empty()) << pair.report();
  EXPECT_TRUE(pair.events_of<event::Alarm>().empty()) << pair.report();
}

// Smoothieware answers its console words without "ok": typed by the user,
// "version" or "ls" left every later line waiting for an "ok" that never came.
TEST(SmoothieDriver, ConsoleWordsTypedLetTheLinesAfterThemGo) {
  DriverPair pair(profiles::Firmware::smoothieware);
  ASSERT_TRUE(connect_idle_and_home(pair));
  const Vec3 start = pair.sim().position;
  for (const std::string_view line : {"version", "ls", "mem", "G91 G0 X1"}) {
    ASSERT_TRUE(pair.machine().send_command(line)) << line;
    ASSERT_TRUE(pair.run_until([&] { return pair.machine().pending().empty() && pair.machine().in_flight().empty(); },
                               5000, line));
  }
  ASSERT_TRUE(pair.wait_idle());
  EXPECT_NEAR(pair.sim().position[0], start[0] + 1, 1e-6);
  EXPECT_TRUE(pair.events_of<event::Error>().empty()) << pair.report();
}

// A Smoothieware board on USB that restarts by itself mid-job (its reset
// button, a power dip) takes its port away: the link is lost, and the board
// greets only once the hub opens the port again. The link found again is a
// restart: the machine counts as not homed, its work position unknown, the
// welcome event warns, and no job starts before a homing. Before, the hub
// took the port found again for a first connection: "warning" null, work
// [0,0,0], and the next start ran from where the board had stopped.
TEST(SmoothieDriver, APortFoundAgainIsARestart) {
  constexpr std::string_view kWarning =
      "the board's port came back after the link was lost: the board may have restarted, so its position and work "
      "offsets are lost. Home the machine again ($H) before any job";
  DriverPair pair(profiles::Firmware::smoothieware);
  ASSERT_TRUE(connect_idle_and_home(pair));
  ASSERT_TRUE(restarted_part_way_through_a_job(pair));
  ASSERT_TRUE(pair.run_until([&] { return pair.has_event<event::ControllerGreeted>() && pair.machine().version(); },
                             8000, "the greeting on the port found again"));
  EXPECT_TRUE(pair.has_notice(kWarning)) << pair.report();
  const auto greetings = pair.events_of<event::ControllerGreeted>();
  EXPECT_EQ(greetings.back().restart_warning, std::optional<std::string>(kWarning));
  EXPECT_FALSE(pair.machine().homed());
  EXPECT_TRUE(pair.machine().position_lost());
  EXPECT_TRUE(starts_a_job_only_once_homed_again(pair));
}

// A jog 5 mm past the end of the travel trips the limit switch (alarm 1),
// which an unlock ends; the machine homes again. The board's core had
// waited for a reset before that unlock, which no one sent: the unlock went
// unanswered and the board took nothing more.
TEST(SmoothieDriver, ALimitHitByAJogEndsWithAnUnlock) {
  DriverPair pair(profiles::Firmware::smoothieware);
  ASSERT_TRUE(connect_idle_and_home(pair));
  ASSERT_TRUE(jog_past_the_x_end(pair));
  ASSERT_TRUE(pair.run_until([&] { return pair.has_event<event::Alarm>(); }, 30000, "the alarm"));
  EXPECT_EQ(pair.events_of<event::Alarm>().front().code, 1);
  ASSERT_TRUE(pair.machine().reset_and_unlock());
  ASSERT_TRUE(pair.wait_idle(10000));
  ASSERT_TRUE(pair.machine().home(std::nullopt));
  ASSERT_TRUE(pair.wait_idle());
  EXPECT_TRUE(pair.machine().homed());
}

// A STOP halts the board. Its answers to the lines sent before it may still
// be on their way: read as the answers of what goes after the STOP, they
// made the translator count the board unlocked while it was halted, or
// halted while it was unlocked, so the status stayed "alarm" on an idle
// board and the unlock sent a line the board refused. In each case the
// recovery the user is given (unlock while the status shows an alarm)
// leaves the machine idle, the board unlocked, and a 1 mm jog moves 1 mm.
TEST(SmoothieDriver, AStopWithAnswersOnTheirWayEndsIdleAfterTheUnlock) {
  enum class Before { Rest, Hold, HoldResumed };
  struct Case {
    const char* name;
    Before before;
    bool unlock_at_once;  // the unlock before the board's answers are read
    bool halts;           // alarm 62 until the unlock; else the translator unlocks the board
  };
  const Case cases[] = {
      {"at rest", Before::Rest, false, true},
      {"at rest, the unlock at once", Before::Rest, true, true},
      {"in a hold with no job", Before::Hold, false, false},
      {"in a hold just resumed", Before::HoldResumed, false, true},
      {"in a hold just resumed, the unlock at once", Before::HoldResumed, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DriverPair pair(profiles::Firmware::smoothieware);
    ASSERT_TRUE(pair.connect());
    ASSERT_TRUE(pair.wait_idle());
    machine::Machine& m = pair.machine();
    if (c.before != Before::Rest) {
      ASSERT_TRUE(m.pause_job(machine::PauseMode::Hold));
      ASSERT_TRUE(
          pair.run_until([&] { return pair.status().state.kind == machine::GrblState::Hold; }, 3000, "the hold"));
    }
    pair.replies_delayed = true;
    if (c.before == Before::HoldResumed) {
      ASSERT_TRUE(pair.resume_job());
    }
    // A macro's lines, answered by the board but not yet read.
    ASSERT_TRUE(m.send_command("G4 P0.01"));
    ASSERT_TRUE(m.send_command("G90"));
    for (int i = 0; i < 10; ++i) pair.step();
    m.emergency_stop();
    pair.step();
    if (c.unlock_at_once) {
      for (int i = 0; i < 5 && m.status().state.kind != machine::GrblState::Alarm; ++i) pair.step();
      ASSERT_EQ(m.status().state.kind, machine::GrblState::Alarm);
      ASSERT_TRUE(m.reset_and_unlock());
    }
    for (int i = 0; i < 10; ++i) pair.step();
    pair.replies_delayed = false;
    const auto board = [&]() -> const SmoothieSim& { return std::get<SmoothieSim>(pair.board()); };
    ASSERT_TRUE(pair.run_until(
        [&] {
          const auto state = m.status().state.kind;
          // Refused while the board restarts; asked again.
          if (state == machine::GrblState::Alarm && m.pending().empty() && m.in_flight().empty()) {
            (void)m.reset_and_unlock();
          }
          return state == machine::GrblState::Idle && !board().alarm() && m.in_flight().empty() &&
                 m.lines_at_last_report() > m.lines_at_last_ack();
        },
        10000, "idle after the unlock"));
    for (int i = 0; i < 50; ++i) pair.step();
    EXPECT_EQ(m.status().state.kind, machine::GrblState::Idle) << pair.report();
    EXPECT_FALSE(board().alarm());
    EXPECT_TRUE(pair.events_of<event::Error>().empty()) << pair.report();
    std::vector<int> alarms;
    for (const auto& alarm : pair.events_of<event::Alarm>()) alarms.push_back(alarm.code);
    EXPECT_EQ(alarms, c.halts ? std::vector<int>{62} : std::vector<int>{}) << pair.report();

    const Vec3 before = pair.sim().position;
    ASSERT_TRUE(m.jog_step({1, 0, 0, 1000}));
    ASSERT_TRUE(pair.wait_idle(10000));
    EXPECT_TRUE(near(std::optional<machine::Axes>(pair.sim().position), {before[0] + 1, before[1], before[2]}, 1e-6));
  }
}

// A limit switch halts the board until its M999, as a STOP does: the
// translator reports the hard limit (alarm 1), and the board answers "!!"
// to every other line. The hub took that alarm as GRBL's: `home` and
// console lines went and did nothing. A STOP then lost the halt: the status
// read an alarm with no number, and the hub waited for a restart that never
// came. Now, limit or STOP, every command but the unlock is refused with
// the halt's text, nothing sent, and the unlock brings the machine back.
TEST(SmoothieDriver, ALimitSwitchHaltsTheBoardUntilItsUnlockStopOrNot) {
  struct Case {
    const char* name;
    bool job;               // a job's move runs into the limit, else a jog's
    int stops;              // STOPs given once halted
    const char* typed_out;  // the way out typed at the console, else `unlock`
  };
  const Case cases[] = {{"a jog's limit", false, 0, nullptr},
                        {"a job's limit", true, 0, nullptr},
                        {"a jog's limit, then a STOP", false, 1, "m 999 (the board's way out)"},
                        {"a job's limit, then two STOPs", true, 2, "$X"}};
  const std::string halted = "Smoothieware halted (HALT): unlock the machine (M999), then check its position";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DriverPair pair(profiles::Firmware::smoothieware);
    ASSERT_TRUE(connect_idle_and_home(pair));
    machine::Machine& m = pair.machine();
    if (c.job) {
      const double beyond = -pair.sim().travel()[0] - 5 - pair.sim().position[0];
      ASSERT_TRUE(pair.start_job(fmt::format("M3 S1000\nG91\nG1 X{} F3000\nG90\nM5\n", beyond)));
    } else {
      ASSERT_TRUE(jog_past_the_x_end(pair));
    }
    ASSERT_TRUE(pair.run_until([&] { return pair.has_event<event::Alarm>(); }, 30000, "the limit"));
    EXPECT_EQ(pair.events_of<event::Alarm>().front().code, 1);
    for (int i = 0; i < c.stops; ++i) {
      m.emergency_stop();
      for (int turn = 0; turn < 20; ++turn) pair.step();
    }
    for (int i = 0; i < 50; ++i) pair.step();
    ASSERT_TRUE(m.board_halted()) << pair.report();
    m.flush_output();
    // Homing one axis is a G-code line there; "$H", homing all, is the
    // shell's way out of the halt.
    EXPECT_EQ(refusal_text(m.home(0)), halted);
    EXPECT_EQ(refusal_text(m.send_command("G0 X1")), halted);
    EXPECT_EQ(refusal_text(m.jog_step({1, 0, 0, 1000})), halted);
    EXPECT_EQ(refusal_text(m.reset_controller()), halted);
    EXPECT_EQ(m.flush_output(), "");

    if (c.typed_out) {
      ASSERT_TRUE(m.send_command(c.typed_out));
    } else {
      ASSERT_TRUE(m.reset_and_unlock());
    }
    ASSERT_TRUE(pair.wait_idle(10000));
    EXPECT_FALSE(m.board_halted());
    EXPECT_FALSE(std::get<SmoothieSim>(pair.board()).alarm());
    const Vec3 before = pair.sim().position;
    ASSERT_TRUE(m.jog_step({1, 0, 0, 1000}));
    ASSERT_TRUE(pair.wait_idle(10000));
    EXPECT_TRUE(near(std::optional<machine::Axes>(pair.sim().position), {before[0] + 1, before[1], before[2]}, 1e-6));
  }
}

// A STOP in a feed hold (a job's pause parks there: the hold is the pause
// with no job), which the translator unlocks at once: the board greets.
::testing::AssertionResult stopped_in_a_hold(DriverPair& pair) {
  machine::Machine& m = pair.machine();
  if (!m.pause_job(machine::PauseMode::Hold)) return ::testing::AssertionFailure() << "hold refused";
  if (auto held = pair.run_until([&] { return pair.status().state.kind == machine::GrblState::Hold; }, 5000,
                                 "the hold");
      !held) {
    return held;
  }
  const std::size_t greetings = pair.events_of<event::ControllerGreeted>().size();
  m.emergency_stop();
  return pair.run_until([&] { return pair.events_of<event::ControllerGreeted>().size() > greetings; }, 5000,
                        "the greeting");
}

// A STOP in a hold is followed by the hub's M999, and the board greets
// again; the hub then reads it afresh. A second STOP before those reads
// are answered halts the board and drops them: nothing asked them again
// after the unlock, and every job start was refused "settings not read
// yet" for the rest of the session.
TEST(SmoothieDriver, ReadsDroppedByAStopAreAskedAgainAfterTheUnlock) {
  DriverPair pair(profiles::Firmware::smoothieware);
  ASSERT_TRUE(connect_idle_and_home(pair));
  machine::Machine& m = pair.machine();
  const std::string job = "M3 S1000\nG21 G91\nG1 X30 F600\nG1 X-30\nG90\nM5\n";
  ASSERT_TRUE(stopped_in_a_hold(pair));
  m.emergency_stop();
  ASSERT_TRUE(pair.run_until([&] { return m.board_halted(); }, 5000, "the halt"));
  ASSERT_TRUE(m.reset_and_unlock());
  ASSERT_TRUE(pair.wait_idle(10000));
  ASSERT_TRUE(pair.run_until(
      [&] {
        const auto prompt = m.ask_confirmation(machine::ConfirmAction::StartJob);
        const auto started = m.start_job(job, prompt.token, machine::ConfirmAction::StartJob, {});
        EXPECT_TRUE(started || started.error().text() == "settings not read yet: wait for the machine to answer")
            << started.error().text();
        return started.has_value();
      },
      10000, "a job start"));
}

// A reset halts a Smoothieware board and does not restart it: the board
// keeps the work system in force. After a STOP in a hold (a job's abort),
// which the translator unlocks at once and greets for, the hub reads the
// board again, and took it meanwhile for G54: a zero asked before those
// reads were answered went to G54's row, and the next job ran on a zero
// the user had not set.
TEST(SmoothieDriver, AZeroAskedRightAfterAResetGoesToTheSystemInForce) {
  DriverPair pair(profiles::Firmware::smoothieware);
  ASSERT_TRUE(connect_idle_and_home(pair));
  machine::Machine& m = pair.machine();
  ASSERT_TRUE(m.send_command("G57"));
  ASSERT_TRUE(pair.wait_idle());
  ASSERT_EQ(pair.sim().wcs, 3);
  ASSERT_TRUE(m.jog_step({20, 30, -4, 2000}));
  ASSERT_TRUE(pair.wait_idle());
  ASSERT_TRUE(stopped_in_a_hold(pair));
  ASSERT_FALSE(m.pending().empty());  // its reads, not answered yet
  ASSERT_TRUE(pair.run_until(
      [&] { return m.set_work_zero({0.0, 0.0, 0.0, machine::kActiveWorkSystem}).has_value(); }, 5000, "the zero"));
  ASSERT_TRUE(pair.wait_idle());
  EXPECT_EQ(pair.sim().wcs, 3);
  EXPECT_TRUE(near(std::optional<machine::Axes>(pair.sim().wcs_offsets[3]), pair.sim().position, 1e-6))
      << pair.report();
  EXPECT_TRUE(near(std::optional<machine::Axes>(pair.sim().wcs_offsets[0]), {0, 0, 0}, 1e-6)) << pair.report();
}

// Smoothieware has no spindle stop in a feed hold: a pause that is to stop
// the spindle parks the job (moves sent finish, Z rises, spindle off), and
// comes back to cut again. Once every line is in the board it parks after
// the job's last move, and the job ends at the resume. Before, both held,
// sent the spindle stop byte the board ignores and said "pause: spindle
// stopped" while the spindle turned.
TEST(SmoothieDriver, APauseThatStopsTheSpindleParksTheJob) {
  DriverPair pair(profiles::Firmware::smoothieware);
  ASSERT_TRUE(connect_idle_and_home(pair));
  double cutting = 0;
  ASSERT_TRUE(cutting_a_long_job(pair, cutting));
  ASSERT_GT(pair.sim().spindle_speed(), 0);
  ASSERT_TRUE(pair.machine().pause_job(machine::PauseMode::HoldSpindleOff));
  ASSERT_TRUE(pair.run_until(
      [&] { return pair.sim().spindle_speed() == 0 && pair.sim().position[2] >= cutting + 0.5 &&
               pair.status().state.kind == machine::GrblState::Idle;
      },
      20000, "the job parked, spindle stopped"));
  EXPECT_FALSE(pair.has_notice("pause: spindle stopped")) << pair.report();
  ASSERT_TRUE(pair.resume_job());
  ASSERT_TRUE(pair.run_until(
      [&] { return pair.sim().spindle_speed() > 0 && pair.sim().position[2] < cutting + 0.01; }, 20000,
      "the cut again"));

  pair.machine().abort_job();
  ASSERT_TRUE(pair.wait_idle(20000));
  ASSERT_TRUE(pair.start_job("G21 G90\nM3 S1000\nG1 X60 F300\nG1 X50\n"));
  ASSERT_TRUE(pair.run_until([&] { return pair.sim().spindle_speed() > 0 && !core_at_rest(pair.sim()); }, 10000,
                             "the move under way"));
  ASSERT_TRUE(pair.machine().pause_job(machine::PauseMode::HoldSpindleOff));
  ASSERT_TRUE(pair.run_until([&] { return pair.has_event<event::JobPaused>(); }, 60000, "the park"));
  ASSERT_TRUE(pair.run_until([&] { return pair.sim().spindle_speed() == 0 && core_at_rest(pair.sim()); }, 20000,
                             "the park's end"));
  EXPECT_NEAR(pair.sim().work_position()[0], 50, 1e-6);
  EXPECT_FALSE(pair.has_notice("pause: spindle stopped")) << pair.report();
  ASSERT_TRUE(pair.resume_job());
  ASSERT_TRUE(pair.run_until([&] { return pair.has_event<event::JobEnded>(); }, 60000, "the job's end"));
  EXPECT_TRUE(pair.events_of<event::Error>().empty()) << pair.report();
}

// Not homed, a park raises the tool from where it stands. Resumed above the
// stock with the spindle off, the tool stays at the park's height for the
// job's next Z; a tool change reached before that lifts it no further.
// Before, it lifted 10 mm more, and a board homed at the top of its travel
// ran into its Z switch.
TEST(SmoothieDriver, AToolChangeAfterAParkDoesNotStackItsLift) {
  DriverPair pair(profiles::Firmware::smoothieware);
  ASSERT_TRUE(pair.connect(3000));
  ASSERT_TRUE(pair.wait_idle());
  ASSERT_FALSE(pair.machine().homed());
  ASSERT_TRUE(pair.machine().jog_step({0, 0, -40, 2000}));
  ASSERT_TRUE(pair.wait_idle());
  ASSERT_TRUE(pair.machine().set_work_zero_axes(true, true, true, 0));
  ASSERT_TRUE(pair.wait_idle());
  std::string job = "G21 G90\nG0 Z5\n";
  for (int i = 0; i < 60; ++i) job += i % 2 ? "G1 X10 F600\n" : "G1 X11 F600\n";
  job += "T2 M6\nG1 X12 F600\n";
  ASSERT_TRUE(pair.start_job(job));
  ASSERT_TRUE(pair.run_until([&] { return pair.job_progress() && pair.job_progress()->acked >= 10; }, 60000,
                             "the job under way"));
  ASSERT_TRUE(pair.machine().pause_job(machine::PauseMode::FinishAndRaise));
  ASSERT_TRUE(pair.run_until([&] { return pair.has_event<event::JobPaused>(); }, 60000, "the park"));
  const double parked = pair.sim().position[2];
  ASSERT_NEAR(parked, pair.sim().work_offset()[2] + 15, 0.01);
  ASSERT_TRUE(pair.resume_job());
  double highest = parked;
  ASSERT_TRUE(pair.run_until(
      [&] {
        highest = std::max(highest, pair.sim().position[2]);
        return pair.has_event<event::ToolChangePause>();
      },
      60000, "the tool change"));
  EXPECT_NEAR(highest, parked, 0.01) << pair.report();
  EXPECT_TRUE(pair.events_of<event::Alarm>().empty()) << pair.report();
}

// A Z probe on Smoothieware goes the travel down from where the tool
// stands, whatever the work offset: the board reads G38.2's Z as that
// distance. The hub wrote GRBL's target, a work Z: from machine Z -5 with
// no offset and a travel of 10 the board went 15 mm down; with the work
// zero 15 mm lower it went up, and found nothing. A contact sets the work
// Z there.
TEST(SmoothieDriver, AZProbeGoesItsTravelDownFromWhereTheToolStands) {
  struct Case {
    const char* name;
    std::optional<double> work_z;  // the work Z given where the tool stands
    double travel;
    double plate;                   // machine Z
    std::optional<double> contact;  // none: the probe touches nothing
  };
  const Case cases[] = {
      {"no offset, a miss", std::nullopt, 10, -20, std::nullopt},
      {"no offset, a contact", std::nullopt, 10, -12, -12},
      {"the work zero 15 mm lower, a contact", 10, 5, -8, -8},
      {"the work zero 15 mm lower, a miss", 10, 5, -20, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DriverPair pair(profiles::Firmware::smoothieware);
    pair.sim().carriage_offset = {};
    pair.sim().setup.stock_top = c.plate;
    ASSERT_TRUE(pair.connect());
    ASSERT_TRUE(pair.wait_idle());
    machine::Machine& m = pair.machine();
    ASSERT_TRUE(m.jog_step({0, 0, -5, 1000}));
    ASSERT_TRUE(pair.wait_idle());
    if (c.work_z) {
      ASSERT_TRUE(m.send_command(fmt::format("G10 L20 P1 Z{}", *c.work_z)));
      ASSERT_TRUE(pair.wait_idle());
    }
    machine::ProbeRequest probe;
    probe.travel = c.travel;
    probe.feed = 200;
    probe.retract = 2;
    probe.zero_work_system = 0;
    ASSERT_TRUE(probe_once_offset_read(pair, probe, 50));
    double lowest = pair.sim().position[2];
    double highest = lowest;
    ASSERT_TRUE(pair.run_until(
        [&] {
          lowest = std::min(lowest, pair.sim().position[2]);
          highest = std::max(highest, pair.sim().position[2]);
          return pair.has_event<event::ProbeResult>() || pair.has_event<event::Alarm>();
        },
        60000, "the probe's end"));
    EXPECT_GE(lowest, -5 - c.travel - 1e-6) << pair.report();
    EXPECT_LE(highest, -5 + 1e-6) << pair.report();
    if (!c.contact) {
      EXPECT_NEAR(lowest, -5 - c.travel, 1e-6) << pair.report();
      EXPECT_TRUE(pair.has_event<event::Alarm>() || !pair.events_of<event::ProbeResult>().front().success);
      continue;
    }
    ASSERT_TRUE(pair.has_event<event::ProbeResult>()) << pair.report();
    const auto result = pair.events_of<event::ProbeResult>().front();
    EXPECT_TRUE(result.success);
    EXPECT_NEAR(result.position[2], *c.contact, 1e-3);
    ASSERT_TRUE(pair.wait_idle());
    EXPECT_NEAR(pair.sim().position[2], *c.contact + 2, 1e-3);
    EXPECT_NEAR(pair.sim().work_position()[2], 2, 1e-3);
    EXPECT_TRUE(pair.events_of<event::Error>().empty()) << pair.report();
  }
}

// A probing line typed at the console or held by a macro goes as the board
// reads it too: its GRBL target made a distance from where the planned moves
// end, in its own unit, and its distance mode kept for the lines after it.
TEST(SmoothieDriver, ConsoleProbingLinesGoByDistance) {
  struct Case {
    const char* line;
    double end;  // machine Z
  };
  const Case cases[] = {{"G21 G90 G38.3 Z-4 F300", -4},
                        {"G20 G90 G38.3 Z-0.25 F10", -6.35},
                        {"G21 G91 G38.3 Z-3 F300", -3},
                        {"G38.3 Z-3 F300", -3}};  // G91 from the line before
  DriverPair pair(profiles::Firmware::smoothieware);
  pair.sim().carriage_offset = {};
  pair.sim().setup.stock_top = -40;
  ASSERT_TRUE(pair.connect());
  ASSERT_TRUE(pair.wait_idle());
  machine::Machine& m = pair.machine();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const double start = pair.sim().position[2];
    ASSERT_TRUE(m.send_command(c.line));
    ASSERT_TRUE(pair.wait_idle());
    const double expected = std::string_view(c.line).find("G91") != std::string_view::npos ||
                                    std::string_view(c.line).starts_with("G38")
                                ? start + c.end
                                : c.end;
    EXPECT_NEAR(pair.sim().position[2], expected, 1e-3) << pair.report();
  }
  EXPECT_TRUE(pair.events_of<event::Error>().empty()) << pair.report();
  EXPECT_EQ(refusal_text(m.send_command("G53 G38.3 Z-1 F100")), "accepted");
  ASSERT_TRUE(pair.run_until([&] { return pair.has_event<event::Error>(); }, 2000, "the refusal"));
  EXPECT_TRUE(m.in_flight().empty());
}

// Smoothieware's feed hold stops only the planning: its planned moves (up
// to 32) run on while it reports a hold at their end. A pause there lets the
// moves sent finish and parks the job, as retract does: the status never
// says "hold" while the board still has moves to run. Before, the hub
// showed the job held at the end of the queue for 11 s while the tool cut
// on.
TEST(SmoothieDriver, APauseShowsNoHoldWhileTheBoardStillMoves) {
  DriverPair pair(profiles::Firmware::smoothieware);
  ASSERT_TRUE(connect_idle_and_home(pair));
  machine::Machine& m = pair.machine();
  ASSERT_TRUE(m.jog_step({100, 100, -20, 3000}));
  ASSERT_TRUE(pair.wait_idle());
  std::string job = "G21 G91\nM3 S1000\n";
  for (int i = 0; i < 60; ++i) job += i % 2 ? "G1 X-20 F600\n" : "G1 X20 F600\n";
  job += "M5\nG90\n";
  ASSERT_TRUE(pair.start_job(job));
  const std::uint64_t started = pair.now();
  ASSERT_TRUE(pair.run_until([&] { return pair.now() >= started + 5000; }, 6000, "5 s of the job"));
  ASSERT_TRUE(m.pause_job(machine::PauseMode::Hold));
  std::uint64_t held_while_moving = 0;
  ASSERT_TRUE(pair.run_until(
      [&] {
        if (!pair.sim().planner.empty() && pair.status().state.kind == machine::GrblState::Hold) held_while_moving += 10;
        return pair.has_event<event::JobPaused>();
      },
      120000, "the park"));
  EXPECT_EQ(held_while_moving, 0u) << pair.report();
  EXPECT_TRUE(pair.sim().planner.empty());
  EXPECT_EQ(pair.sim().spindle_speed(), 0);
  ASSERT_TRUE(pair.resume_job());
  ASSERT_TRUE(pair.run_until([&] { return pair.has_event<event::JobEnded>(); }, 300000, "the job's end"));
  EXPECT_TRUE(pair.events_of<event::JobEnded>().front().completed) << pair.report();
  EXPECT_TRUE(pair.events_of<event::Error>().empty()) << pair.report();
}

// A limit switch mid-job halts the board, which then answers the line the
// hub had sent "error:Alarm lock" and no "ok". The hub waited for that
// "ok": its unlock never left, and the board stayed in alarm. Now the line
// ends with the halt, the job is interrupted, and the unlock's M999 brings
// the board out at once.
TEST(SmoothieDriver, AnUnlockAfterALimitMidJobBringsTheBoardOut) {
  DriverPair pair(profiles::Firmware::smoothieware);
  ASSERT_TRUE(connect_idle_and_home(pair));
  machine::Machine& m = pair.machine();
  std::string job = "G21 G91\nM3 S1000\n";
  for (int i = 0; i < 200; ++i) job += "G1 X5 F3000\n";
  ASSERT_TRUE(pair.start_job(job));
  ASSERT_TRUE(pair.run_until([&] { return pair.has_event<event::Alarm>(); }, 120000, "the limit"));
  EXPECT_EQ(pair.events_of<event::Alarm>().front().code, 1);
  ASSERT_TRUE(pair.run_until([&] { return !m.job(); }, 2000, "the job's end"));
  EXPECT_FALSE(pair.events_of<event::JobEnded>().front().completed);
  ASSERT_TRUE(m.reset_and_unlock());
  ASSERT_TRUE(pair.run_until([&] { return m.status().state.kind != machine::GrblState::Alarm; }, 6000,
                             "the status out of alarm"));
  EXPECT_FALSE(std::get<SmoothieSim>(pair.board()).alarm());
  ASSERT_TRUE(pair.wait_idle(10000));
  ASSERT_TRUE(m.home(std::nullopt));
  ASSERT_TRUE(pair.wait_idle());
  EXPECT_TRUE(m.homed());
}

// A G-code error halts Smoothieware: here a soft endstop, whose error comes
// after the move's own "ok". The job ends, the cause named, and the unlock
// brings the board out.
TEST(SmoothieDriver, AnErrorAfterAMovesOkHaltsAndEndsTheJob) {
  DriverPair pair(profiles::Firmware::smoothieware);
  ASSERT_TRUE(connect_idle_and_home(pair));
  pair.sim().set_setting_number(20, 1);
  machine::Machine& m = pair.machine();
  std::string job = "G21 G91\nM3 S1000\n";
  job += "G1 X400 F3000\n";
  for (int i = 0; i < 10; ++i) job += "G1 X-0.1 F3000\n";
  ASSERT_TRUE(pair.start_job(job));
  ASSERT_TRUE(pair.run_until([&] { return !m.job(); }, 30000, "the job's end"));
  EXPECT_FALSE(pair.events_of<event::JobEnded>().front().completed);
  EXPECT_TRUE(std::get<SmoothieSim>(pair.board()).alarm());
  ASSERT_TRUE(pair.run_until([&] { return m.board_halted(); }, 2000, "the halt"));
  EXPECT_TRUE(pair.has_notice("controller message: Soft Endstop X was exceeded - reset or M999 required"))
      << pair.report();
  ASSERT_TRUE(m.reset_and_unlock());
  ASSERT_TRUE(pair.run_until([&] { return m.status().state.kind != machine::GrblState::Alarm; }, 6000,
                             "the status out of alarm"));
  ASSERT_TRUE(pair.wait_idle(10000));
}

// "$H" ends Smoothieware's halt and homes: `home` goes on a halted board,
// and brings the position back at once. Homing one axis is a G-code line
// there, which the halted board refuses: it is refused with the halt's text.
TEST(SmoothieDriver, HomingTakesAHaltedBoardOut) {
  DriverPair pair(profiles::Firmware::smoothieware);
  ASSERT_TRUE(connect_idle_and_home(pair));
  machine::Machine& m = pair.machine();
  m.emergency_stop();
  ASSERT_TRUE(pair.run_until([&] { return m.board_halted(); }, 5000, "the halt"));
  m.flush_output();
  EXPECT_EQ(refusal_text(m.home(0)),
            "Smoothieware halted (HALT): unlock the machine (M999), then check its position");
  ASSERT_TRUE(m.home(std::nullopt));
  ASSERT_TRUE(pair.wait_idle(60000));
  EXPECT_FALSE(m.board_halted());
  EXPECT_FALSE(std::get<SmoothieSim>(pair.board()).alarm());
  EXPECT_TRUE(m.homed());
  EXPECT_EQ(pair.sim().homed, (std::array<bool, 3>{true, true, true}));
  EXPECT_TRUE(pair.events_of<event::Error>().empty()) << pair.report();
}

TEST(SmoothieDriver, LongJobCompletes) {
  DriverPair pair(profiles::Firmware::smoothieware);
  ASSERT_TRUE(connect_idle_and_home(pair));
  constexpr std::size_t kLines = 10'000;
  ASSERT_TRUE(run_zigzag_job(pair, kLines));
  EXPECT_TRUE(pair.events_of<event::Error>().empty()) << pair.report();
}

TEST(SmoothieDriver, PlaysACardFileAndRefusesAMissingOne) {
  DriverPair pair(profiles::Firmware::smoothieware);
  pair.sim().setup.sd_files = demo_sd_files();
  ASSERT_TRUE(connect_idle_and_home(pair));
  machine::Machine& m = pair.machine();
  // The work origin 10 mm below the homed corner, where the square fits.
  ASSERT_TRUE(m.jog_step({0, 0, -10, 800}));
  ASSERT_TRUE(pair.wait_idle());
  ASSERT_TRUE(m.send_command("G10 L20 P1 X0 Y0 Z0"));
  ASSERT_TRUE(pair.wait_idle());

  ASSERT_TRUE(m.list_sd_files());
  ASSERT_TRUE(pair.run_until([&] { return pair.has_event<event::SdFilesRead>(); }, 2000, "the card's files"));
  ASSERT_EQ(m.sd_files().size(), 2u);
  EXPECT_EQ(m.sd_files()[0], (machine::CardFile{"/sd/essai-carte-sd.nc", 136}));

  auto prompt = m.ask_confirmation(machine::ConfirmAction::StartJob);
  ASSERT_TRUE(m.run_sd_file("/sd/absent.nc", prompt.token, machine::ConfirmAction::StartJob));
  ASSERT_TRUE(pair.run_until([&] { return pair.has_event<event::Error>(); }, 2000, "the refused play"));
  EXPECT_FALSE(pair.sim().sd_job);
  ASSERT_TRUE(pair.wait_idle());

  prompt = m.ask_confirmation(machine::ConfirmAction::StartJob);
  ASSERT_TRUE(m.run_sd_file(m.sd_files()[0].name, prompt.token, machine::ConfirmAction::StartJob));
  ASSERT_TRUE(pair.run_until([&] { return pair.sim().sd_job.has_value(); }, 2000, "the card's job"));
  EXPECT_EQ(pair.sim().sd_job->name, "/essai-carte-sd.nc");
  ASSERT_TRUE(pair.run_until([&] { return pair.status().sd_progress.has_value(); }, 5000, "the card's progress"));
  ASSERT_TRUE(pair.run_until([&] { return !pair.sim().sd_job && !pair.status().sd_progress; }, 10 * 60 * 1000,
                             "the card job's end"));
  EXPECT_EQ(pair.events_of<event::Error>().size(), 1u) << pair.report();
  EXPECT_TRUE(pair.events_of<event::Alarm>().empty()) << pair.report();
}

}  // namespace
}  // namespace vemro::virt::testing
