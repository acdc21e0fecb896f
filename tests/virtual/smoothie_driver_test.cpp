// The real driver and its Smoothieware translator against the simulated
// Smoothieware board, in memory.
#include <algorithm>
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

// A Smoothieware board that restarts by itself mid-job ("Smoothie", then
// "ok") has lost its position: the job ends, told by the restart, and the
// machine counts as not homed. Before, the hub went on showing it homed.
// Its work zero is unknown until a homing: before, the status showed work
// [0,0,0] and a job started at once.
TEST(SmoothieDriver, ABoardThatRestartsByItselfMidJobHasLostItsPosition) {
  DriverPair pair(profiles::Firmware::smoothieware);
  ASSERT_TRUE(connect_idle_and_home(pair));
  ASSERT_TRUE(restarted_part_way_through_a_job(pair));
  ASSERT_TRUE(pair.run_until([&] { return pair.has_event<event::JobEnded>(); }, 8000, "the end of the job"));
  EXPECT_FALSE(pair.events_of<event::JobEnded>().front().completed);
  EXPECT_TRUE(pair.has_notice("the board restarted by itself: its position and work offsets are lost. Home the "
                              "machine again ($H) before any job"))
      << pair.report();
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
    EXPECT_EQ(refusal_text(m.home(std::nullopt)), halted);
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
  ASSERT_TRUE(pair.start_job(job));
  ASSERT_TRUE(m.pause_job(machine::PauseMode::Hold));
  ASSERT_TRUE(pair.run_until([&] { return pair.status().state.kind == machine::GrblState::Hold; }, 5000, "the hold"));
  const std::size_t greetings = pair.events_of<event::ControllerGreeted>().size();
  m.emergency_stop();
  ASSERT_TRUE(pair.run_until([&] { return pair.events_of<event::ControllerGreeted>().size() > greetings; }, 5000,
                             "the greeting"));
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

// Smoothieware has no spindle stop in a feed hold: a pause that is to stop
// the spindle parks the job (moves sent finish, Z rises, spindle off), and
// comes back to cut again. Once every line is in the board there is nothing
// to park on: it holds, and says the spindle keeps turning. Before, both
// held, sent the spindle stop byte the board ignores and said "pause:
// spindle stopped" while the spindle turned.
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
  ASSERT_TRUE(pair.start_job("G21 G90\nM3 S1000\nG1 X60 F300\nM5\n"));
  ASSERT_TRUE(pair.run_until([&] { return pair.sim().spindle_speed() > 0 && !core_at_rest(pair.sim()); }, 10000,
                             "the move under way"));
  ASSERT_TRUE(pair.machine().pause_job(machine::PauseMode::HoldSpindleOff));
  ASSERT_TRUE(pair.run_until([&] { return pair.status().state.to_text() == "Hold:0"; }, 10000, "the hold"));
  EXPECT_TRUE(pair.has_notice("pause: the whole job is already in the controller, so the machine holds where it is; "
                              "Smoothieware cannot stop the spindle in a feed hold: it keeps turning"))
      << pair.report();
  EXPECT_FALSE(pair.has_notice("pause: spindle stopped")) << pair.report();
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
