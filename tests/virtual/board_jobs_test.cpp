// The real driver and the Marlin and Smoothieware translators against their
// simulated boards, in memory: what a job and a STOP leave the machine in,
// as the board has it.
#include <string>

#include <gtest/gtest.h>

#include "machine/go_to.hpp"
#include "machine/machine_event.hpp"
#include "virtual/driver_pair.hpp"

namespace vemro::virt::testing {
namespace {

namespace event = machine::event;
using machine::GrblState;

// A 20 mm square cut twice, 0.5 mm deep, the spindle on: some 20 s at
// F500.
constexpr std::string_view kSquare =
    "G21 G91\nM3 S1000\nG1 Z-0.5 F500\nG1 X20\nG1 Y20\nG1 X-20\nG1 Y-20\nG1 X20\nG1 Y20\nG1 X-20\nG1 Y-20\n"
    "G1 Z0.5\nM5\nG90\n";

// Homed, then moved away from the switches so that the square has room.
::testing::AssertionResult ready_for_the_square(DriverPair& pair) {
  if (auto ready = connect_idle_and_home(pair); !ready) return ready;
  if (auto jogged = pair.machine().jog_step({50, 50, -20, 3000}); !jogged) return refused("the jog", jogged.error());
  return pair.wait_idle();
}

struct Board {
  const char* name;
  profiles::Firmware firmware;
  std::uint8_t halt_alarm;
  std::string_view halt_text;
  bool homes_out_of_halt;  // its homing of every axis ends the halt ("$H")
};

const Board kBoards[] = {
    {"Marlin", profiles::Firmware::marlin, 60,
     "Marlin board halted (M112 STOP or serious fault): press its reset button, or switch the power off and on "
     "again, then home the machine again",
     false},
    {"Smoothieware", profiles::Firmware::smoothieware, 62,
     "Smoothieware halted (HALT): unlock the machine (M999), then check its position", true},
};

// The spindle shown is the one the board runs: on while the square is cut,
// though the job's M5 went to the board long before, and off once the board
// has carried that M5 out.
TEST(BoardJobs, TheSpindleShownIsTheOneTheBoardRuns) {
  for (const Board& board : kBoards) {
    SCOPED_TRACE(board.name);
    DriverPair pair(board.firmware);
    ASSERT_TRUE(ready_for_the_square(pair));
    ASSERT_TRUE(pair.start_job(kSquare));
    ASSERT_TRUE(pair.run_until([&] { return pair.sim().spindle_speed() > 0; }, 10000, "the spindle on"));
    pair.run_until([] { return false; }, 3000);
    ASSERT_TRUE(pair.machine().job());
    EXPECT_GT(pair.sim().spindle_speed(), 0);
    EXPECT_EQ(pair.status().accessories.spindle, 1) << pair.report();

    ASSERT_TRUE(pair.run_until([&] { return pair.has_event<event::JobEnded>(); }, 120000, "the end of the job"));
    ASSERT_TRUE(pair.wait_idle());
    EXPECT_EQ(pair.sim().spindle_speed(), 0);
    EXPECT_EQ(pair.status().accessories.spindle, 0) << pair.report();
  }
}

// A STOP at rest halts the board until its own way out (Marlin's reset
// button, Smoothieware's M999, or its "$H", which homes too): every command
// but that is refused with the halt's text and nothing goes, where a homing
// was answered as done, a jog cancel, an override or a coolant toggle
// answered as sent, and a go-to asked for an unlock that the halted Marlin
// board refuses; and no refusal asks to wait for a restart that never comes.
TEST(BoardJobs, AHaltedBoardRefusesEveryCommandWithTheHaltsText) {
  for (const Board& board : kBoards) {
    SCOPED_TRACE(board.name);
    DriverPair pair(board.firmware);
    ASSERT_TRUE(connect_idle_and_home(pair));
    pair.machine().emergency_stop();
    ASSERT_TRUE(pair.run_until([&] { return pair.has_event<event::Alarm>(); }, 2000, "the halt"));
    EXPECT_EQ(pair.events_of<event::Alarm>().front().code, board.halt_alarm);
    pair.machine().flush_output();
    const auto refusal = [](const std::expected<void, machine::CommandError>& answer) {
      return answer ? std::string("accepted") : answer.error().text();
    };
    if (!board.homes_out_of_halt) {
      EXPECT_EQ(refusal(pair.machine().home(std::nullopt)), board.halt_text);
    }
    EXPECT_EQ(refusal(pair.machine().home(0)), board.halt_text);
    EXPECT_EQ(refusal(pair.machine().jog_step({1, 0, 0, 500})), board.halt_text);
    EXPECT_EQ(refusal(pair.machine().send_command("G0 X1")), board.halt_text);
    EXPECT_EQ(refusal(pair.machine().reset_controller()), board.halt_text);
    const auto planned = go_to::plan_move({1.0, std::nullopt, std::nullopt}, false, 500, 500,
                                          pair.machine().position_context());
    EXPECT_EQ(planned ? std::string("accepted") : planned.error(), board.halt_text);
    // Nothing runs to cancel, hold back or speed up, and no coolant starts.
    EXPECT_EQ(refusal(pair.machine().cancel_client_jog()), board.halt_text);
    EXPECT_EQ(refusal(pair.machine().push_accessory_toggle(0)), board.halt_text);
    for (const auto step : {machine::OverrideStep::FeedPlus10, machine::OverrideStep::RapidHalf,
                            machine::OverrideStep::SpindleMinus10, machine::OverrideStep::FeedReset}) {
      EXPECT_EQ(refusal(pair.machine().push_override(step)), board.halt_text);
    }
    const auto resume = pair.machine().ask_confirmation(machine::ConfirmAction::ResumeJob);
    EXPECT_EQ(refusal(pair.machine().resume_job(resume.token, machine::ConfirmAction::ResumeJob)), board.halt_text);
    // A job start too, where the alarm's text asked for an unlock that the
    // halted Marlin board refuses.
    const auto start = pair.machine().ask_confirmation(machine::ConfirmAction::StartJob);
    const auto started = pair.machine().start_job(kSquare, start.token, machine::ConfirmAction::StartJob, {});
    EXPECT_EQ(started ? std::string("accepted") : started.error().text(), board.halt_text);
    EXPECT_EQ(pair.machine().flush_output(), "");
    EXPECT_EQ(pair.sim().homed, (std::array<bool, 3>{true, true, true}));
    EXPECT_EQ(pair.status().state.kind, GrblState::Alarm);

    // Later too, once a restart would have been given up on.
    pair.run_until([] { return false; }, 3000);
    EXPECT_EQ(refusal(pair.machine().home(board.homes_out_of_halt ? std::optional<unsigned>(1) : std::nullopt)),
              board.halt_text);
    EXPECT_FALSE(pair.has_notice("no startup message after the reset: resuming communication")) << pair.report();
  }
}

// Smoothieware's way out of its halt is the unlock (M999); the machine is
// then idle and moves again.
TEST(BoardJobs, AnUnlockEndsSmoothiewaresHalt) {
  DriverPair pair(profiles::Firmware::smoothieware);
  ASSERT_TRUE(connect_idle_and_home(pair));
  pair.machine().emergency_stop();
  ASSERT_TRUE(pair.run_until([&] { return pair.has_event<event::Alarm>(); }, 2000, "the halt"));
  ASSERT_TRUE(pair.machine().reset_and_unlock());
  ASSERT_TRUE(pair.wait_idle(10000));
  EXPECT_FALSE(pair.machine().board_halted());
  const double x = pair.sim().position[0];
  ASSERT_TRUE(pair.machine().jog_step({1, 0, 0, 500}));
  ASSERT_TRUE(pair.wait_idle());
  EXPECT_NEAR(pair.sim().position[0], x + 1, 1e-6);
}

// An abort 3 s into the square ends in Marlin's quick stop (M410), which
// drops the move the board was waiting to plan: the machine is then at rest
// and usable, a 1 mm jog moving 1 mm. The simulated board lost the answer
// of that move, and the machine stayed "Run" at a frozen position for good.
// The quick stop goes at once: a hold keeps back only the lines not sent,
// and waiting for it let the board cut on for 10 s, to the square's end.
// A board with the emergency parser runs it as it arrives (without, it
// reads it after the job's M5, which waits for the square's end).
TEST(BoardJobs, AnAbortedJobOnMarlinLeavesTheMachineAtRestAndUsable) {
  DriverPair pair(profiles::Firmware::marlin);
  pair.sim().setup.marlin.emergency_parser = true;
  ASSERT_TRUE(ready_for_the_square(pair));
  ASSERT_TRUE(pair.start_job(kSquare));
  pair.run_until([] { return false; }, 3000);
  ASSERT_TRUE(pair.machine().job());
  const Vec3 cutting = pair.sim().position;
  pair.machine().abort_job();
  pair.step();
  EXPECT_TRUE(pair.sim().planner.empty()) << "the board cuts on after the abort";
  ASSERT_TRUE(pair.run_until([&] { return pair.has_event<event::JobEnded>(); }, 60000, "the end of the job"));
  EXPECT_FALSE(pair.events_of<event::JobEnded>().front().completed);
  const auto at_rest = [&] {
    const GrblState::Kind state = pair.status().state.kind;
    return (state == GrblState::Idle || state == GrblState::Alarm) && !pair.sim().cycle && pair.sim().planner.empty() &&
           pair.machine().in_flight().empty();
  };
  ASSERT_TRUE(pair.run_until(at_rest, 60000, "the machine at rest"));
  EXPECT_LT(distance(pair.sim().position, cutting), 0.5) << "the board cut on after the abort";
  if (pair.status().state.kind == GrblState::Alarm) {
    ASSERT_TRUE(pair.machine().reset_and_unlock());
  }
  ASSERT_TRUE(pair.wait_idle(10000));
  ASSERT_TRUE(near(pair.machine_position(), pair.sim().position, 0.01));
  const double x = pair.sim().position[0];
  ASSERT_TRUE(pair.machine().jog_step({1, 0, 0, 500}));
  ASSERT_TRUE(pair.wait_idle());
  EXPECT_NEAR(pair.sim().position[0], x + 1, 1e-6);
  EXPECT_TRUE(near(pair.machine_position(), pair.sim().position, 0.01));
}

}  // namespace
}  // namespace vemro::virt::testing
