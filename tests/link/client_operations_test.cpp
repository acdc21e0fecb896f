#include "link/client_operations.hpp"

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "link/link.hpp"
#include "link_harness.hpp"
#include "scripted_controller.hpp"
#include "sim_transport.hpp"
#include "support/language_scope.hpp"
#include "virtual/virtual_machine.hpp"

namespace vemro::link {
namespace {

using namespace std::chrono_literals;
using machine::OverrideStep;
using testing::grbl_profile;
using testing::count_of;
using testing::quick_setup;
using testing::ScriptedController;
using testing::SimController;
using testing::start_link;
using testing::StatusLog;
using Clock = std::chrono::steady_clock;

// A link to the simulated GRBL controller.
class ClientOperationsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(log.wait_connected()); }

  profiles::DeviceProfile profile = grbl_profile();
  SimController controller{quick_setup(profile)};
  std::shared_ptr<Link> link = start_link(controller.transport(), profile);
  StatusLog log{*link};
};

TEST_F(ClientOperationsTest, OverrideStepsAndCoolantTogglesEachSendTheirByte) {
  const std::size_t mark = controller.written().size();
  const std::string expected = "\x90\x91\x92\x93\x94\x95\x96\x97\x99\x9A\x9B\x9C\x9D";
  for (std::uint8_t step = 0; step < 13; ++step) ASSERT_TRUE(link->override_step(static_cast<OverrideStep>(step)));
  // The override bytes among what the controller got since `mark`.
  const auto overrides = [&](const std::string& written) {
    std::string bytes;
    for (const char c : written.substr(mark)) {
      if (static_cast<unsigned char>(c) >= 0x90 && static_cast<unsigned char>(c) <= 0x9F) bytes += c;
    }
    return bytes;
  };
  ASSERT_TRUE(controller.wait_written([&](const std::string& w) { return overrides(w).size() >= 13; }, 2s));
  EXPECT_EQ(overrides(controller.written()), expected);  // 0x98 is not among them

  const bool flood = controller.with_sim([](virt::CncSim& sim) { return sim.flood; });
  ASSERT_TRUE(link->toggle_coolant(0));
  ASSERT_TRUE(link->toggle_coolant(0));
  ASSERT_TRUE(controller.wait_written([&](const std::string& w) { return count_of(w.substr(mark), "\xA0") == 2; }, 2s));
  EXPECT_EQ(controller.with_sim([](virt::CncSim& sim) { return sim.flood; }), flood);
  EXPECT_EQ(link->toggle_coolant(2).error().refusal.kind, machine::CommandError::InvalidValue);
}

TEST_F(ClientOperationsTest, AContinuousJogRequestCountsAsAHeartbeatEvenWhenRefused) {
  // Refused with no jog running: the watch stays idle.
  auto refused = link->jog_continuous(3, true, 1000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().refusal.kind, machine::CommandError::InvalidValue);
  EXPECT_FALSE(log.poll().continuous_jog);

  ASSERT_TRUE(link->jog_continuous(0, false, 1000));
  ASSERT_TRUE(log.wait_for([](const LinkStatus& s) { return s.continuous_jog; }, 1s, "the watch"));
  std::this_thread::sleep_for(300ms);  // most of the heartbeat's 500 ms
  const auto renewed = Clock::now();
  refused = link->jog_continuous(3, true, 1000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().refusal.kind, machine::CommandError::InvalidValue);
  EXPECT_TRUE(log.poll().continuous_jog);  // still watching the first jog

  ASSERT_TRUE(log.wait_for([](const LinkStatus& s) { return !s.continuous_jog; }, 5s, "the cancel"));
  const auto cancelled = controller.first_write_of('\x85');
  ASSERT_TRUE(cancelled);
  EXPECT_GE(*cancelled - renewed, 490ms);
}

// A link to a scripted GRBL controller, connected, in English.
class ScriptedLinkTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(log.wait_connected()); }

  vemro::testing::LanguageScope english_{"en"};
  ScriptedController controller;
  std::shared_ptr<Link> link = start_link(controller.transport(), grbl_profile());
  StatusLog log{*link};
};

TEST_F(ScriptedLinkTest, CancellingAJogDropsTheQueuedJogLinesAndKeepsTheOthers) {
  ASSERT_TRUE(link->set_synchronous_sending(true));

  // One line at a time, and its answer held back: the rest waits in the
  // driver, and the commands that queued it answer only once it goes.
  controller.hold_answers(true);
  ASSERT_TRUE(link->send_command("G91"));
  ASSERT_TRUE(controller.wait_received([](std::string_view r) { return r.ends_with("G91\n"); }));
  const auto waiting = [&] {
    return link->call<std::size_t>(
        [](Session& s) -> std::expected<std::size_t, LinkError> { return s.machine().pending().size(); });
  };
  const auto queued = [&](auto command, std::size_t before) {
    auto answer = std::async(std::launch::async, command);
    while (waiting() == before) std::this_thread::sleep_for(1ms);
    return answer;
  };
  auto first_jog = queued([&] { return link->jog_step({1, 0, 0, 500}); }, 0);
  auto g90 = queued([&] { return link->send_command("G90"); }, 1);
  auto second_jog = queued([&] { return link->jog_step({0, 1, 0, 500}); }, 2);
  EXPECT_EQ(g90.wait_for(0ms), std::future_status::timeout);
  ASSERT_TRUE(link->cancel_jog());
  // The cancel goes at once, ahead of what waits; it answers once a report
  // shows the machine at rest.
  ASSERT_TRUE(controller.wait_received([](std::string_view r) { return r.find('\x85') != r.npos; }));
  for (auto* jog : {&first_jog, &second_jog}) {
    const auto refused = jog->get();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with("jog cancelled before the line “$J=G91 G21 "))
        << refused.error().message();
  }
  EXPECT_EQ(g90.wait_for(0ms), std::future_status::timeout);

  controller.hold_answers(false);
  EXPECT_TRUE(g90.get());
  ASSERT_TRUE(controller.wait_received([](std::string_view r) { return r.find("G90\n") != r.npos; }));
  ASSERT_TRUE(link->send_command("G4 P0"));  // after the G90 in the queue
  ASSERT_TRUE(controller.wait_received([](std::string_view r) { return r.find("G4 P0\n") != r.npos; }));
  EXPECT_EQ(controller.received().find("$J="), std::string::npos);
}

// A controller that never answers a line while it reports Idle: after a
// couple of seconds the line is told lost, and the controller reset first,
// so that it runs none of what it holds with no one following it; the
// hub's lines that waited are refused with that reason, a console line
// after the reset goes, and a job whose line is never answered is reported
// failed, the controller reset before the hub says so.
TEST_F(ScriptedLinkTest, ACommandBehindAnAnswerNeverGivenIsRefusedWithItsReason) {
  const std::string reset_told =
      "controller reset while it stands still: it will run none of the lines whose answer the hub no longer awaits";
  // The resets the controller had received when the hub told each loss.
  std::vector<std::size_t> resets_when_told;
  const auto told = [&](std::size_t losses) {
    return log.wait_for(
        [&](const LinkStatus&) {
          if (log.count_console(reset_told) < losses) return false;
          resets_when_told.push_back(count_of(controller.received(), "\x18"));
          return true;
        },
        5s, "the loss told");
  };

  controller.set_answer("G20", "");
  const std::size_t resets_before = count_of(controller.received(), "\x18");
  ASSERT_TRUE(link->send_command("G20"));
  const auto asked = Clock::now();
  auto zero = std::async(std::launch::async, [&] { return link->set_work_zero(true, false, false, 0); });
  EXPECT_EQ(zero.wait_for(500ms), std::future_status::timeout);  // its line waits
  const auto refused = zero.get();
  EXPECT_GE(Clock::now() - asked, 2s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the controller never answered the line “G20”");
  ASSERT_TRUE(told(1));
  EXPECT_EQ(resets_when_told.back(), resets_before + 1);
  EXPECT_EQ(log.count_console("the controller never answered the line “G20”: its answer is no longer awaited"), 1u);
  EXPECT_EQ(log.count_console("line “G21 G94 G10 L20 P1 X0” not sent: the controller never answered the line “G20”"),
            1u);
  EXPECT_EQ(log.count_machine_events<machine::event::Error>(), 1u);
  // The controller greets after the reset; lines are refused until the hub
  // has read that greeting (it reported Idle before the reset, too).
  const auto restarted = [&] {
    const auto over =
        link->call<bool>([](Session& s) -> std::expected<bool, LinkError> { return !s.machine().restarting(); });
    return over && *over;
  };
  for (const auto limit = Clock::now() + 5s; !restarted() && Clock::now() < limit;) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(restarted()) << "the controller never greeted after the reset";
  const auto sent = link->send_command("G91 G0 X1");
  ASSERT_TRUE(sent) << sent.error().message();
  ASSERT_TRUE(controller.wait_received([](std::string_view r) { return r.find("G91 G0 X1\n") != r.npos; }));
  EXPECT_EQ(controller.received().find("G10 L20"), std::string::npos);

  controller.set_answer("X5", "");
  const auto started = testing::start_job(*link, "G21 G90\nX5\nX6\n");
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_TRUE(log.wait_for(
      [&](const LinkStatus&) { return log.count_machine_events<machine::event::JobEnded>() == 1; }, 5s,
      "the job's end"));
  const auto ended = std::find_if(log.events().begin(), log.events().end(), [](const LinkEvent& e) {
    const auto* m = std::get_if<link_event::Machine>(&e);
    return m && std::holds_alternative<machine::event::JobEnded>(m->event);
  });
  EXPECT_FALSE(std::get<machine::event::JobEnded>(std::get<link_event::Machine>(*ended).event).completed);
  // Answers come in order: the one missing shows as the last line owed,
  // here the marker after the job's lines.
  EXPECT_EQ(log.count_console("the controller never answered the line “G4 P0”: its answer is no longer awaited"), 1u)
      << log.console_text(12);
  ASSERT_TRUE(told(2));
  EXPECT_EQ(resets_when_told.back(), resets_before + 2);
  EXPECT_FALSE(log.poll().job_file);  // no job shown running
}

// A controller at work answers late, for as long as its moves run. A
// command's lines that follow its own first line wait as long as that
// takes; a command whose first line still waits behind others' lines after
// 5 s is given up: refused with the reason, and never sent.
TEST_F(ScriptedLinkTest, ACommandThatCannotStartWithinFiveSecondsIsGivenUpButItsOwnLinesWaitTheirTurn) {
  ASSERT_TRUE(link->set_synchronous_sending(true));
  controller.hold_answers(true);

  // Three lines as one command: it answers once the first has gone.
  const auto asked = Clock::now();
  ASSERT_TRUE(link->send_lines({{"G1 X-20 F500", LineToSend::Kind::Console},
                                {"G1 X-30", LineToSend::Kind::Console},
                                {"G1 X-40", LineToSend::Kind::Console}}));
  EXPECT_LT(Clock::now() - asked, 1s);
  ASSERT_TRUE(controller.wait_received([](std::string_view r) { return r.ends_with("G1 X-20 F500\n"); }));

  // Behind them, a console line and a work zero, both taken while the
  // machine is still idle: given up after 5 s.
  const auto waits = [&](std::string_view line) {
    const auto found = link->call<bool>([line](Session& s) -> std::expected<bool, LinkError> {
      return std::ranges::any_of(s.machine().pending(),
                                 [&](const machine::PendingCommand& p) { return p.text == line; });
    });
    return found && *found;
  };
  auto console = std::async(std::launch::async, [&] { return link->send_command("G0 Z-1"); });
  auto zero = std::async(std::launch::async, [&] { return link->set_work_zero(true, false, false, 0); });
  for (const auto limit = Clock::now() + 2s; !(waits("G0 Z-1") && waits("G21 G94 G10 L20 P1 X0")) && Clock::now() < limit;) {
    std::this_thread::sleep_for(1ms);
  }
  // The machine at work from here: its answers are late, not lost.
  controller.set_report("Run|MPos:-10.000,-10.000,-5.000|FS:500,0");
  EXPECT_EQ(console.wait_for(4s), std::future_status::timeout);
  const auto console_refused = console.get();
  const auto zero_refused = zero.get();
  EXPECT_GE(Clock::now() - asked, 5s);
  ASSERT_FALSE(console_refused);
  ASSERT_FALSE(zero_refused);
  EXPECT_EQ(console_refused.error().message(),
            "line “G0 Z-1” not sent: the controller did not take the lines before it within 5 s");
  EXPECT_EQ(zero_refused.error().message(),
            "line “G21 G94 G10 L20 P1 X0” not sent: the controller did not take the lines before it within 5 s");
  ASSERT_TRUE(log.wait_for(
      [&](const LinkStatus&) {
        return log.count_console("line “G0 Z-1” not sent: the controller did not take the lines before it within 5 s") ==
               1;
      },
      1s, "the console told"));

  // The controller catches up: the command's own lines go, the others never.
  controller.set_report("Idle|MPos:-40.000,-10.000,-5.000|FS:0,0");
  controller.hold_answers(false);
  ASSERT_TRUE(controller.wait_received([](std::string_view r) { return r.find("G1 X-40\n") != r.npos; }));
  ASSERT_TRUE(link->send_command("G4 P0"));
  ASSERT_TRUE(controller.wait_received([](std::string_view r) { return r.find("G4 P0\n") != r.npos; }));
  EXPECT_EQ(controller.received().find("G0 Z-1"), std::string::npos);
  EXPECT_EQ(controller.received().find("G10 L20"), std::string::npos);
}

// A STOP that comes while a command waits for something the STOP ends
// answers it "command cancelled by STOP", once the reset has gone: a pause
// or a jog cancel waiting for the machine to stop jogging, a console line
// waiting for a line before it to be answered. Before, the pause and the
// cancel were answered as done once the reset had stopped the machine, which
// hid the STOP from the one who paused, and the console line as dropped by
// a restart.
TEST_F(ScriptedLinkTest, AStopAnswersTheCommandsWaitingForIt) {
  struct Case {
    std::string_view name;
    bool jogging;  // else the controller holds its answers
    std::function<std::expected<void, LinkError>()> command;
    // The command waits.
    std::function<bool()> waiting;
  };
  const auto cancels_sent = [&] { return count_of(controller.received(), "\x85"); };
  std::size_t cancels = 0;
  const auto pending = [&](std::string_view line) {
    const auto found = link->call<bool>([line](Session& s) -> std::expected<bool, LinkError> {
      return std::ranges::any_of(s.machine().pending(),
                                 [&](const machine::PendingCommand& p) { return p.text == line; });
    });
    return found && *found;
  };
  const Case cases[] = {
      {"command", false, [&] { return link->send_command("G0 Z-1"); }, [&] { return pending("G0 Z-1"); }},
      {"pause", true, [&] { return link->pause_job(machine::PauseMode::HoldSpindleOff); },
       [&] { return cancels_sent() > cancels; }},
      {"jog_cancel", true, [&] { return link->cancel_jog(); }, [&] { return cancels_sent() > cancels; }},
  };
  // The start-up queries asked and answered: the console case's line then
  // waits for its own dwell alone.
  ASSERT_TRUE(controller.wait_received([](std::string_view r) { return r.find("$G\n") != r.npos; }));
  const auto settled = [&] {
    const auto empty = link->call<bool>([](Session& s) -> std::expected<bool, LinkError> {
      return s.machine().pending().empty() && s.machine().in_flight().empty();
    });
    return empty && *empty;
  };
  for (const auto limit = Clock::now() + 5s; !settled() && Clock::now() < limit;) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(link->set_synchronous_sending(true));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.jogging) {
      controller.set_report("Jog|MPos:1.000,0.000,0.000|FS:600,0");
      ASSERT_TRUE(log.wait_for([](const LinkStatus& s) { return s.grbl_state.kind == machine::GrblState::Jog; }, 2s,
                               "the jog shown"));
    } else {
      controller.hold_answers(true);
      ASSERT_TRUE(link->send_command("G4 P0"));
    }
    cancels = cancels_sent();
    auto answer = std::async(std::launch::async, c.command);
    for (const auto limit = Clock::now() + 5s; !c.waiting() && Clock::now() < limit;) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(c.waiting());
    const std::size_t resets = count_of(controller.received(), "\x18");
    ASSERT_TRUE(link->request_stop());
    const auto answered = answer.get();
    EXPECT_GT(count_of(controller.received(), "\x18"), resets) << "answered before the reset went";
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error().kind, LinkError::Cancelled);
    EXPECT_EQ(answered.error().message(), "command cancelled by STOP");

    controller.set_report("Idle|MPos:1.000,0.000,0.000|FS:0,0");
    controller.hold_answers(false);
    ASSERT_TRUE(log.wait_for([](const LinkStatus& s) { return s.grbl_state.kind == machine::GrblState::Idle; }, 5s,
                             "the controller back"));
  }
  EXPECT_EQ(controller.received().find("G0 Z-1"), std::string::npos);
}

// A job started right after a zero, while the controller has not yet
// reported the new offsets.
class ZeroReadBackTest : public ScriptedLinkTest {
 protected:
  // A zero sent and answered, its offsets not yet reported: the reports
  // leave them out, as between two reports that carry them. Then `waiter`,
  // on a thread of its own, which is seen waiting while three reports come.
  template <class Waiter>
  auto wait_after_a_zero(Waiter waiter) {
    controller.set_report("Idle|MPos:10.000,0.000,0.000|FS:0,0|WCO:0.000,0.000,0.000");
    EXPECT_TRUE(controller.wait_received([](std::string_view r) { return r.find("$G\n") != r.npos; }));
    EXPECT_TRUE(log.wait_for([](const LinkStatus& s) { return s.grbl_state.kind == machine::GrblState::Idle; }, 5s,
                             "the controller idle"));
    controller.set_report("Idle|MPos:10.000,0.000,0.000|FS:0,0");
    EXPECT_TRUE(link->set_work_zero(true, false, false, machine::kActiveWorkSystem));
    EXPECT_TRUE(controller.wait_received([](std::string_view r) { return r.find("G10 L20") != r.npos; }));

    auto waiting = std::async(std::launch::async, std::move(waiter));
    const std::size_t polls = count_of(controller.received(), "?");
    EXPECT_TRUE(controller.wait_received([&](std::string_view r) { return count_of(r, "?") >= polls + 3; }));
    EXPECT_EQ(waiting.wait_for(0ms), std::future_status::timeout) << "went on with offsets not yet read back";
    return waiting;
  }
  auto start_after_a_zero() {
    return wait_after_a_zero([&] { return testing::start_job(*link, "G21 G90\nG0 X1\n"); });
  }
};

// The start's check waits for the report that brings the offsets, and the
// job starts. It is not refused as if another device had changed the
// machine during the check.
TEST_F(ZeroReadBackTest, TheStartWaitsForTheReportThatBringsTheOffsets) {
  auto started = start_after_a_zero();
  controller.set_report("Idle|MPos:10.000,0.000,0.000|FS:0,0|WCO:10.000,0.000,0.000");
  const auto answer = started.get();
  ASSERT_TRUE(answer) << answer.error().message();
  ASSERT_TRUE(controller.wait_received([](std::string_view r) { return r.find("G0 X1\n") != r.npos; }));
}

// A STOP while the start waits cancels it at once: none of its lines go.
TEST_F(ZeroReadBackTest, AStopWhileTheStartWaitsCancelsIt) {
  auto started = start_after_a_zero();
  ASSERT_TRUE(link->request_stop());
  const auto answer = started.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "command cancelled by STOP");
  controller.set_report("Idle|MPos:10.000,0.000,0.000|FS:0,0|WCO:10.000,0.000,0.000");
  ASSERT_TRUE(log.wait_for([](const LinkStatus& s) { return s.grbl_state.kind == machine::GrblState::Idle; }, 5s,
                           "the controller back"));
  EXPECT_EQ(controller.received().find("G0 X1"), std::string::npos);
}

// A zero the controller does not answer for longer than the start waits
// (it sits behind a long dwell): the offsets the check read are not those
// the job would run on, so the start is refused, none of its lines sent.
TEST_F(ScriptedLinkTest, AStartWhoseZeroStaysUnansweredIsRefused) {
  controller.set_report("Idle|MPos:10.000,0.000,0.000|FS:0,0|WCO:0.000,0.000,0.000");
  ASSERT_TRUE(controller.wait_received([](std::string_view r) { return r.find("$G\n") != r.npos; }));
  ASSERT_TRUE(log.wait_for([](const LinkStatus& s) { return s.grbl_state.kind == machine::GrblState::Idle; }, 5s,
                           "the controller idle"));
  controller.hold_answers(true);
  ASSERT_TRUE(link->set_work_zero(true, false, false, machine::kActiveWorkSystem));
  ASSERT_TRUE(controller.wait_received([](std::string_view r) { return r.find("G10 L20") != r.npos; }));

  const auto started = testing::start_job(*link, "G21 G90\nG0 X1\n");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "work coordinates unknown: wait for the machine to respond");
  controller.hold_answers(false);
  controller.set_report("Idle|MPos:10.000,0.000,0.000|FS:0,0|WCO:10.000,0.000,0.000");
  ASSERT_TRUE(controller.wait_received([](std::string_view r) { return r.find("$#\n") != r.npos; }));
  EXPECT_EQ(controller.received().find("G0 X1"), std::string::npos);
}

// A STOP while the check waits ends it unchecked: no one would use the
// check, whose cost grows with the job, and the answer comes at once.
TEST_F(ZeroReadBackTest, AStopWhileTheCheckWaitsEndsItUnchecked) {
  auto checked = wait_after_a_zero([&] { return link->check_job_to_start("G21 G90\nG0 X1\n", {}); });
  ASSERT_TRUE(link->request_stop());
  const auto answer = checked.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "command cancelled by STOP");
}

// Jobs each STOPped 0.5 s in, the machine homed again and the next started
// as soon as the status shows it idle and homed, while other devices poll
// the status, on the hub's virtual machine at 1000 times real time: every
// start is checked and started. The controller answers the homing before
// any report shows where the search left the machine, and the start's check
// read the position of the report from before the search: a report that
// came during the check made the start look outdated ("the machine changed
// while the job was checked"), and without one the job was checked from
// where the STOP had left the machine (here: beyond the travel).
TEST(ClientOperations, EachStartAfterAStopAndAHomeIsCheckedAndStarted) {
  vemro::testing::LanguageScope english("en");
  const LinkMakers makers{
      [](const profiles::DeviceProfile&) -> std::unique_ptr<Station> { return std::make_unique<PlainStation>(); },
      [](const profiles::DeviceProfile& profile) -> std::expected<std::shared_ptr<SimulatedMachine>, std::string> {
        auto machine = virt::VirtualMachine::from_profile(profile);
        if (!machine) return std::unexpected(machine.error());
        return *machine;
      },
      {},
      {},
      {}};
  const auto connected = Link::connect(grbl_profile(), {ConnectChoice::Virtual{1000}}, std::nullopt, makers);
  ASSERT_TRUE(connected) << connected.error();
  Link& link = **connected;
  StatusLog log(link);
  ASSERT_TRUE(
      log.wait_for([](const LinkStatus& s) { return s.link == LinkState::Connected && s.version; }, 10s, "connected"));
  // Other devices polling the status, each twenty times a second, as pages
  // do; they stop when the test ends.
  std::vector<std::jthread> pollers;
  for (int i = 0; i < 32; ++i) {
    pollers.emplace_back([&](const std::stop_token& stop) {
      while (!stop.stop_requested()) {
        link.status();
        std::this_thread::sleep_for(50ms);
      }
    });
  }
  // The homing is the test's way back to a known place, not its subject:
  // it is asked again until taken, for as long as a slow build (the thread
  // sanitizer's, among 32 pollers) may keep the session from taking it.
  const auto home = [&]() -> ::testing::AssertionResult {
    auto homing = link.home();
    for (const auto limit = Clock::now() + 60s; !homing && Clock::now() < limit; homing = link.home()) {
      std::this_thread::sleep_for(1ms);
    }
    if (!homing) return ::testing::AssertionFailure() << "home refused: " << homing.error().message();
    return log.wait_for([](const LinkStatus& s) { return s.grbl_state.kind == machine::GrblState::Idle && s.homed; },
                        30s, "idle and homed");
  };
  // From where homing leaves the machine the job goes to X-59 and
  // dwells there, where the STOP finds it at rest; checked from there, it
  // would go beyond the travel.
  const std::string job = "G21 G91\nM3 S1000\nG1 X50 Y50 F3000\nX190\nG4 P3600\nX-190\nM5\nG90\n";

  ASSERT_TRUE(home());
  std::vector<std::string> refusals;
  for (int n = 1; n <= 30; ++n) {
    auto started = testing::start_job(link, job);
    // A session slowed down so (the thread sanitizer's) may not take the
    // call in time: that says nothing of the start's check, asked again.
    for (const auto limit = Clock::now() + 60s;
         !started && started.error().kind == LinkError::NotResponding && Clock::now() < limit;) {
      started = testing::start_job(link, job);
    }
    if (!started) refusals.push_back(fmt::format("start {}: {}", n, started.error().message()));
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(link.request_stop());
    ASSERT_TRUE(home()) << n;
  }
  EXPECT_TRUE(refusals.empty()) << fmt::format("{}", fmt::join(refusals, "\n"));
}

TEST(ClientOperations, SendingModeAndEchoLastUntilTheNextConnection) {
  auto profile = grbl_profile();
  profile.transfer_mode = profiles::TransferMode::synchronous;
  const auto options = [](Link& link) {
    return link.call<machine::MachineOptions>(
        [](Session& s) -> std::expected<machine::MachineOptions, LinkError> { return s.machine().options(); });
  };
  {
    ScriptedController controller;
    auto link = start_link(controller.transport(), profile);
    StatusLog log(*link);
    ASSERT_TRUE(log.wait_connected());
    ASSERT_TRUE(link->set_synchronous_sending(false));
    ASSERT_TRUE(link->set_verbose(true));
    EXPECT_FALSE(options(*link)->synchronous_sending);
    EXPECT_TRUE(options(*link)->verbose);
    // The echo of replies has begun.
    ASSERT_TRUE(link->send_command("G90"));
    ASSERT_TRUE(log.wait_for([&](const LinkStatus&) { return log.count_console("ok") > 0; }, 2s, "an echoed ok"));
  }
  ScriptedController controller;
  auto link = start_link(controller.transport(), profile);
  StatusLog log(*link);
  ASSERT_TRUE(log.wait_connected());
  EXPECT_TRUE(options(*link)->synchronous_sending);
  EXPECT_FALSE(options(*link)->verbose);
}

}  // namespace
}  // namespace vemro::link
