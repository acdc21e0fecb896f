// The link over real wires: a controller on a loopback TCP port, and the
// simulated GRBL controller behind a pseudo-terminal.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "firmware_grbl.hpp"
#include "link/link.hpp"
#include "link_harness.hpp"
#include "sim_transport.hpp"
#include "support/language_scope.hpp"
#include "support/pseudo_terminal.hpp"
#include "support/wire_peer.hpp"

namespace vemro::link {
namespace {

using namespace std::chrono_literals;
using profiles::Connection;
using profiles::DeviceProfile;
using testing::count_of;
using testing::StatusLog;
using vemro::testing::LoopbackMachine;
using vemro::testing::WirePeer;
using Clock = std::chrono::steady_clock;

DeviceProfile grbl_profile(Connection connection) {
  auto profile = DeviceProfile::for_firmware(profiles::Firmware::grbl);
  profile.connection = std::move(connection);
  return profile;
}

class TcpMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(machine_.ok());
    // A network board that negotiates Telnet options before its greeting.
    peer().send("\xFF\xFB\x01\xFF\xFB\x03\r\nGrbl 1.1h ['$' for help]\r\n");
    auto link = Link::connect(grbl_profile({Connection::Tcp{"127.0.0.1", machine_.port()}}), {ConnectChoice::Network{}},
                              std::nullopt);
    ASSERT_TRUE(link) << link.error();
    link_ = *link;
    log_.emplace(*link_);
    ASSERT_TRUE(log_->wait_connected());
  }

  WirePeer& peer() { return machine_.peer(); }

  vemro::testing::LanguageScope english_{"en"};
  LoopbackMachine machine_{instant_grbl()};
  std::shared_ptr<Link> link_;
  std::optional<StatusLog> log_;
};

TEST_F(TcpMachineTest, RealTimeBytesReachTheMachine) {
  EXPECT_EQ(log_->last().target, "127.0.0.1:" + std::to_string(machine_.port()));
  EXPECT_EQ(peer().received().find('\xFF'), std::string::npos) << "no Telnet answer";
  ASSERT_TRUE(link_->override_step(machine::OverrideStep::SpindleReset));
  EXPECT_TRUE(peer().wait_received([](std::string_view got) { return count_of(got, "\x99") == 1; }, 2s));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(link_->toggle_coolant(1));
  EXPECT_TRUE(peer().wait_received([](std::string_view got) { return count_of(got, "\xA1\xA1") == 1; }, 2s));

  // Each stop's reset goes out within one read wait of the session (5 ms),
  // not at its next poll: the median, and a bound far above that wait,
  // leave room for two loaded cores under ThreadSanitizer.
  std::vector<Clock::duration> delays;
  for (std::size_t i = 1; i <= 7; ++i) {
    const auto asked = Clock::now();
    ASSERT_TRUE(link_->request_stop());
    ASSERT_TRUE(peer().wait_received([&](std::string_view got) { return count_of(got, "\x18") == i; }, 2s));
    delays.push_back(peer().arrivals_of('\x18').back() - asked);
    std::this_thread::sleep_for(10ms);
  }
  std::ranges::sort(delays);
  EXPECT_LT(delays[delays.size() / 2], 60ms);
}

TEST_F(TcpMachineTest, ClosingAQuietIdleLinkSendsTheJogCancelOnly) {
  const std::size_t before = peer().received().size();
  link_->close();
  ASSERT_TRUE(peer().wait_ended(5s));
  const std::string after = peer().received().substr(before);
  EXPECT_EQ(count_of(after, "\x85"), 1u);
  EXPECT_EQ(count_of(after, "M5"), 0u);
  EXPECT_EQ(count_of(after, "M9"), 0u);
}

TEST_F(TcpMachineTest, AMachineThatHangsUpEndsTheSession) {
  peer().hang_up();
  ASSERT_TRUE(
      log_->wait_for([](const LinkStatus& s) { return s.link == LinkState::Disconnected; }, 5s, "the session's end"));
  EXPECT_EQ(log_->last().error, "connection closed by the machine");
  EXPECT_EQ(log_->count_console("connection lost: connection closed by the machine"), 1u);
  EXPECT_EQ(log_->count_events<link_event::LinkLost>(), 1u);
  EXPECT_FALSE(link_->is_open());
}

// The whole chain: the link opens a pseudo-terminal as the hub would, and
// a small bridge on the other side carries the bytes to and from the
// simulated GRBL controller.
TEST(SerialChain, AJobStreamsToItsEndWithEveryLineOnce) {
  vemro::testing::LanguageScope english("en");
  vemro::testing::PseudoTerminal pty;
  ASSERT_TRUE(pty.ok());
  const auto profile = grbl_profile({Connection::Serial{}});
  testing::SimController controller(testing::quick_setup(profile), 10);
  auto port = controller.transport();
  auto bridge = WirePeer::on_pty(pty, [&port](std::string_view written, std::string& reply) {
    if (!written.empty()) (void)port->write_all(written);
    std::array<char, 4096> buffer{};
    if (const auto count = port->read(buffer); count && *count > 0) reply.append(buffer.data(), *count);
  });

  auto link = Link::connect(profile, {ConnectChoice::NamedPort{pty.path()}}, std::nullopt);
  ASSERT_TRUE(link) << link.error();
  StatusLog log(**link);
  ASSERT_TRUE(log.wait_connected());
  EXPECT_EQ(log.last().target, pty.path());

  constexpr int kLines = 10'000;
  const std::string job = testing::x_job(kLines);
  const auto started = testing::start_job(**link, job);
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_TRUE(log.wait_for([](const LinkStatus& s) { return s.job_file.has_value(); }, 5s, "the job shown"));
  ASSERT_TRUE(log.wait_for([](const LinkStatus& s) { return !s.job_file; }, 120s, "the end of the job"));
  const auto ended = std::ranges::find_if(log.events(), [](const LinkEvent& e) {
    const auto* m = std::get_if<link_event::Machine>(&e);
    return m && std::holds_alternative<machine::event::JobEnded>(m->event);
  });
  ASSERT_NE(ended, log.events().end());
  const auto& end = std::get<machine::event::JobEnded>(std::get<link_event::Machine>(*ended).event);
  EXPECT_TRUE(end.completed);
  (*link)->close();
  bridge.reset();

  // Every line of the job reached the controller exactly once. Status
  // queries may come inside a line: the controller takes them apart.
  std::map<std::string, int> seen;
  std::string written = controller.written();
  std::erase(written, '?');
  for (std::size_t start = 0, end_of_line; (end_of_line = written.find('\n', start)) != std::string::npos;
       start = end_of_line + 1) {
    ++seen[written.substr(start, end_of_line - start)];
  }
  int once = 0;
  for (std::size_t start = 0, end_of_line; (end_of_line = job.find('\n', start)) != std::string::npos;
       start = end_of_line + 1) {
    once += seen[job.substr(start, end_of_line - start)] == 1;
  }
  EXPECT_EQ(once, kLines);
}

// A controller behind a pseudo-terminal that behaves as GRBL 1.1h's source
// does (see FirmwareGrbl), with the link opened on it as the hub opens a
// serial port.
class FirmwareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty_.ok());
    peer_ = WirePeer::on_pty(pty_, controller_.responder());
    auto link =
        Link::connect(grbl_profile({Connection::Serial{}}), {ConnectChoice::NamedPort{pty_.path()}}, std::nullopt);
    ASSERT_TRUE(link) << link.error();
    link_ = *link;
    log_.emplace(*link_);
    ASSERT_TRUE(log_->wait_connected());
  }
  void TearDown() override {
    if (link_) link_->close();
    peer_.reset();
  }

  // The machine at rest, within `timeout`; its last state either way.
  testing::FirmwareGrbl::Snapshot rest(Clock::duration timeout) const {
    const auto limit = Clock::now() + timeout;
    auto snap = controller_.snapshot();
    while (!snap.at_rest && Clock::now() < limit) {
      std::this_thread::sleep_for(1ms);
      snap = controller_.snapshot();
    }
    return snap;
  }
  // Whether the controller read a line `line` exactly, how many times.
  std::size_t read_count(std::string_view line) const {
    const auto lines = controller_.snapshot().lines;
    return static_cast<std::size_t>(std::ranges::count(lines, line));
  }

  vemro::testing::LanguageScope english_{"en"};
  vemro::testing::PseudoTerminal pty_;
  testing::FirmwareGrbl controller_;
  std::unique_ptr<WirePeer> peer_;
  std::shared_ptr<Link> link_;
  std::optional<StatusLog> log_;
};

// 24 step jogs of 1 mm sent back to back (a pendant's button pressed
// quickly), then a jog cancel. The controller's cancel empties its planner
// only: the jog lines still in its receive buffer, and the one waiting for
// room in its planner, would run after it. The hub cancels each of them
// again as the controller takes it, and answers the cancel once the
// machine has stopped: it is at rest within a second of the answer, at
// most 3 mm past where it was then, and the lines that follow go.
// Before, the cancel answered at once, and the jogs the controller held
// ran on for 7 mm more.
TEST_F(FirmwareTest, AJogCancelStopsABurstOfStepJogs) {
  for (int i = 0; i < 24; ++i) {
    const auto jogged = link_->jog_step({1, 0, 0, 600});
    ASSERT_TRUE(jogged) << i << ": " << jogged.error().message();
  }
  ASSERT_TRUE(controller_.snapshot().jogging);
  const auto cancelled = link_->cancel_jog();
  const auto answered = Clock::now();
  const auto at_answer = controller_.snapshot();
  ASSERT_TRUE(cancelled) << cancelled.error().message();
  const auto after = rest(1s);
  EXPECT_TRUE(after.at_rest) << "still moving 1 s after the cancel answered, at X " << after.position[0];
  EXPECT_LT(Clock::now() - answered, 1100ms);
  EXPECT_LE(after.position[0] - at_answer.position[0], 3.0)
      << "X " << at_answer.position[0] << " when the cancel answered, " << after.position[0] << " at rest";
  EXPECT_LT(after.position[0], 23.0);

  // The machine answers lines again, and a new jog goes where it says.
  const double from = after.position[0];
  ASSERT_TRUE(link_->send_command("G4 P0"));
  ASSERT_TRUE(link_->jog_step({0, 1, 0, 600}));
  const auto moved = [&] { return controller_.snapshot().position[1] > 0.999; };
  for (const auto limit = Clock::now() + 2s; !moved() && Clock::now() < limit;) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(moved());
  EXPECT_NEAR(controller_.snapshot().position[0], from, 1e-9);
  EXPECT_EQ(read_count("G4 P0"), 1u);
}

// A pause during step jogs sent back to back holds them as a jog cancel
// does: GRBL takes a feed hold during a jog as a jog cancel, the jog lines
// in its receive buffer then run after it, and a hold that reaches it
// between two jogs suspends it with those lines unread, to run at the
// resume. The pause answers once the machine is at rest, at most 1 mm past
// where it was then, and a resume moves nothing.
// Before, the pause answered at once and the machine ran the whole burst.
TEST_F(FirmwareTest, APauseStopsABurstOfStepJogs) {
  struct Case {
    int count;
    double step;
  };
  for (const Case c : {Case{24, 1.0}, Case{48, 0.5}}) {
    SCOPED_TRACE(fmt::format("{} jogs of {} mm", c.count, c.step));
    const double start = controller_.snapshot().position[0];
    for (int i = 0; i < c.count; ++i) {
      const auto jogged = link_->jog_step({c.step, 0, 0, 3000});
      ASSERT_TRUE(jogged) << i << ": " << jogged.error().message();
    }
    ASSERT_TRUE(controller_.snapshot().jogging);
    const auto paused = link_->pause_job(machine::PauseMode::HoldSpindleOff);
    const auto at_answer = controller_.snapshot();
    ASSERT_TRUE(paused) << paused.error().message();
    const auto after = rest(1s);
    EXPECT_TRUE(after.at_rest) << "still moving 1 s after the pause answered, at X " << after.position[0];
    EXPECT_LE(after.position[0] - at_answer.position[0], 1.0)
        << "X " << at_answer.position[0] << " when the pause answered, " << after.position[0] << " at rest";
    EXPECT_LT(after.position[0] - start, c.count * c.step - 1);

    // Nothing held is left to run at the resume.
    const auto token = link_->ask_confirmation(machine::ConfirmAction::ResumeJob);
    ASSERT_TRUE(token);
    (void)link_->resume_job(token->token, machine::ConfirmAction::ResumeJob);
    const std::size_t dwells = read_count("G4 P0");
    ASSERT_TRUE(link_->send_command("G4 P0"));
    ASSERT_TRUE(log_->wait_for([&](const LinkStatus&) { return read_count("G4 P0") > dwells; }, 2s, "the dwell read"));
    const auto resumed = rest(1s);
    EXPECT_TRUE(resumed.at_rest);
    EXPECT_NEAR(resumed.position[0], after.position[0], 1e-9);
  }
}

// A STOP that comes while a pause of a burst of step jogs waits for the
// machine to stop (it brakes slowly here, for about a second): the pause is
// answered "command cancelled by STOP". Before, it was answered 200 once the reset had stopped the
// machine, which hid the STOP.
TEST_F(FirmwareTest, AStopDuringThePauseOfABurstOfStepJogsCancelsThePause) {
  controller_.set_acceleration(10);
  for (int i = 0; i < 24; ++i) {
    const auto jogged = link_->jog_step({1, 0, 0, 600});
    ASSERT_TRUE(jogged) << i << ": " << jogged.error().message();
  }
  // At full speed, 10 mm/s, a second from rest.
  const auto limit = Clock::now() + 5s;
  while (controller_.snapshot().position[0] < 5 && Clock::now() < limit) std::this_thread::sleep_for(1ms);
  ASSERT_GE(controller_.snapshot().position[0], 5);
  const std::size_t cancels = count_of(peer_->received(), "\x85");
  auto paused = std::async(std::launch::async, [&] { return link_->pause_job(machine::PauseMode::HoldSpindleOff); });
  ASSERT_TRUE(peer_->wait_received([&](std::string_view got) { return count_of(got, "\x85") > cancels; }, 2s));
  ASSERT_TRUE(link_->request_stop());
  const auto answer = paused.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "command cancelled by STOP");
  ASSERT_TRUE(peer_->wait_received([](std::string_view got) { return got.find('\x18') != got.npos; }, 2s));
  EXPECT_TRUE(rest(1s).at_rest);
}

// Without a job, a pause holds the machine: the console moves typed then,
// before a report shows the hold and after, are refused and never reach the
// controller, and the resume moves nothing. Before, "G91 G0 X-40" typed in
// the hold was answered 200 and ran at the resume.
TEST_F(FirmwareTest, ConsoleMovesInAHoldAreRefusedAndTheResumeMovesNothing) {
  const auto before = controller_.snapshot().position;
  ASSERT_TRUE(link_->pause_job(machine::PauseMode::HoldSpindleOff));
  for (const bool reported : {false, true}) {
    SCOPED_TRACE(reported ? "the hold reported" : "at once");
    if (reported) {
      ASSERT_TRUE(log_->wait_for([](const LinkStatus& s) { return s.grbl_state.kind == machine::GrblState::Hold; }, 2s,
                                 "the hold shown"));
    }
    for (const char* line : {"G91 G0 X-5", "G0 X1"}) {
      const auto sent = link_->send_command(line);
      ASSERT_FALSE(sent) << line;
      EXPECT_EQ(sent.error().message(), "command refused: the machine is not idle (Hold:0)") << line;
    }
  }
  ASSERT_TRUE(controller_.snapshot().holding);
  const auto token = link_->ask_confirmation(machine::ConfirmAction::ResumeJob);
  ASSERT_TRUE(token);
  ASSERT_TRUE(link_->resume_job(token->token, machine::ConfirmAction::ResumeJob));
  ASSERT_TRUE(log_->wait_for([](const LinkStatus& s) { return s.grbl_state.kind == machine::GrblState::Idle; }, 2s,
                             "the hold left"));
  ASSERT_TRUE(link_->send_command("G4 P0"));
  ASSERT_TRUE(log_->wait_for([&](const LinkStatus&) { return read_count("G4 P0") == 1; }, 2s, "the dwell read"));
  const auto after = rest(1s);
  EXPECT_TRUE(after.at_rest);
  EXPECT_EQ(after.position, before);
  EXPECT_EQ(read_count("G91 G0 X-5") + read_count("G0 X1"), 0u);
}

// GRBL 1.1h takes a jog cancel that reaches it just as its jog ends as a
// hold of a machine at rest: it reports Idle but reads no line until a
// cycle start. The hub no longer sends the cancel again at a report of a
// jog braking to its end (feed 0), and a controller that stands still in
// Idle after a cancel with lines unanswered gets the cycle start, not a
// reset: the line behind the cancel is read, and nothing is told lost.
// Before, the hub reset the controller after 2 s ("never answered").
TEST_F(FirmwareTest, AJogCancelAsTheJogEndsLeavesTheControllerReadingLines) {
  for (int attempt = 0; attempt < 5 && controller_.snapshot().late_cancels == 0; ++attempt) {
    ASSERT_TRUE(link_->jog_step({0.2, 0, 0, 600}));
    const auto limit = Clock::now() + 2s;
    while (!controller_.snapshot().jogging && Clock::now() < limit) std::this_thread::sleep_for(100us);
    while (controller_.snapshot().jogging && Clock::now() < limit) std::this_thread::sleep_for(100us);
    ASSERT_TRUE(link_->cancel_jog());
  }
  ASSERT_GE(controller_.snapshot().late_cancels, 1u) << "no cancel came as a jog ended";

  ASSERT_TRUE(link_->send_command("G4 P0"));
  EXPECT_TRUE(log_->wait_for([&](const LinkStatus&) { return read_count("G4 P0") == 1; }, 3s, "the dwell read"));
  // The dwell may be read before its answer is seen missing: the wake comes
  // half a second of stillness later.
  const auto woken = [&] { return log_->console_text(20).find("cycle start sent to wake it") != std::string::npos; };
  for (const auto limit = Clock::now() + 5s; !woken() && Clock::now() < limit;) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(woken()) << log_->console_text(20);
  EXPECT_EQ(controller_.snapshot().resets, 0u);
}

// A jog cancel with nothing jogging answers as soon as a report shows the
// machine at rest, and sends its byte once.
TEST_F(FirmwareTest, AJogCancelWithNothingJoggingAnswersAtOnce) {
  const std::size_t before = count_of(peer_->received(), "\x85");
  const auto asked = Clock::now();
  ASSERT_TRUE(link_->cancel_jog());
  // Far within the 5 s a cancel waits for the machine at rest.
  EXPECT_LT(Clock::now() - asked, 2500ms);
  ASSERT_TRUE(peer_->wait_received([&](std::string_view got) { return count_of(got, "\x85") > before; }, 5s));
  ASSERT_TRUE(link_->send_command("G4 P0"));
  ASSERT_TRUE(peer_->wait_received([](std::string_view got) { return got.find("G4 P0\n") != got.npos; }, 5s));
  EXPECT_EQ(count_of(peer_->received(), "\x85"), before + 1);
}

// A spindle that takes time to start: the controller holds the answer of
// M3 and M4 for 4 s while it reports Idle. That is no lost answer: the
// spindle start and the move behind it both answer, nothing is told lost,
// and a job with M3 at its third line runs to its end.
// Before, after about 2 s the hub told the M3 lost, dropped the lines
// behind it and ended the job failed.
TEST_F(FirmwareTest, ASpindleThatTakesTimeToStartIsNoLostAnswer) {
  controller_.hold_answers_of("M3", 4s);
  controller_.hold_answers_of("M4", 4s);
  const auto token = link_->ask_confirmation(machine::ConfirmAction::SpindleOn);
  ASSERT_TRUE(token);
  ASSERT_TRUE(link_->spindle_on(1000, 1, token->token, machine::ConfirmAction::SpindleOn));
  ASSERT_TRUE(link_->send_command("G0 X1"));
  ASSERT_TRUE(log_->wait_for([&](const LinkStatus&) { return read_count("G0 X1") == 1; }, 8s, "the move read"));
  // The job starts from rest, once a report has shown the move's end.
  ASSERT_TRUE(log_->wait_for(
      [](const LinkStatus& s) {
        return s.grbl_state.kind == machine::GrblState::Idle && s.work_position &&
               std::abs((*s.work_position)[0] - 1) < 1e-6;
      },
      8s, "the move's end shown"));

  const std::string job = "G21 G90\nG0 X2\nM3 S1000\nG1 X3 F500\nG1 X4\nG1 X5\nG1 X6\nG1 X7\nG1 X8\nM5\nM2\n";
  const auto started = testing::start_job(*link_, job);
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_TRUE(
      log_->wait_for([&](const LinkStatus&) { return log_->count_machine_events<machine::event::JobEnded>() == 1; },
                     15s, "the job's end"));
  const auto ended = std::ranges::find_if(log_->events(), [](const LinkEvent& e) {
    const auto* m = std::get_if<link_event::Machine>(&e);
    return m && std::holds_alternative<machine::event::JobEnded>(m->event);
  });
  EXPECT_TRUE(std::get<machine::event::JobEnded>(std::get<link_event::Machine>(*ended).event).completed);
  EXPECT_EQ(log_->count_machine_events<machine::event::Error>(), 0u) << log_->console_text(12);
  EXPECT_EQ(controller_.snapshot().resets, 0u);
  EXPECT_EQ(read_count("M2"), 1u);
}

// A Z touch-off on a 10 mm plate, as GRBL runs it: the probe trips at
// machine Z -5 and the machine brakes past it (here at 50 mm/s²: 0.25 mm
// at F300, 0.03 mm at F100). The work zero is set from the contact, where
// the plate's top is, not from where the machine came to rest, with one
// pass and with a slow second one; and the controller is left in the modes
// the user had it in, incremental distance (and inches) included.
// Before, G54 Z came out where the machine rested (-15.25 after one pass,
// -15.028 after two), and the user's G91 was left G90.
TEST_F(FirmwareTest, AZTouchOffZeroesAtTheContactAndLeavesTheUserModes) {
  controller_.set_acceleration(50);
  controller_.set_contact_z(-5);
  struct Case {
    const char* name;
    std::optional<double> slow_feed;
    std::vector<std::string> before;  // the user's console lines
    std::string_view modes;           // what "$G" tells after
  };
  const Case cases[] = {
      {"one pass, G91", std::nullopt, {"G91"}, "G21 G91 G94"},
      {"one pass, G20 G91", std::nullopt, {"G20", "G91"}, "G20 G91 G94"},
      {"two passes, G91", 100.0, {"G91"}, "G21 G91 G94"},
      {"two passes, G20 G91", 100.0, {"G20 G91"}, "G20 G91 G94"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* line : {"G21 G90 G94", "G10 L2 P1 Z0", "G53 G0 Z0"}) ASSERT_TRUE(link_->send_command(line));
    for (const auto& line : c.before) ASSERT_TRUE(link_->send_command(line));
    ASSERT_TRUE(log_->wait_for(
        [&](const LinkStatus& status) {
          const auto snap = controller_.snapshot();
          return snap.at_rest && snap.lines.back() == c.before.back() && std::fabs(snap.position[2]) < 1e-9 &&
                 status.grbl_state.kind == machine::GrblState::Idle;
        },
        5s, "back at the top"));
    const std::size_t mark = controller_.snapshot().lines_read;

    machine::ProbeRequest touch_off;
    touch_off.slow_feed = c.slow_feed;
    touch_off.travel = 25;
    touch_off.feed = 300;
    touch_off.backoff = 2;
    touch_off.thickness = 10;
    touch_off.retract = 5;
    touch_off.zero_work_system = 0;
    // Refused until a report brings the offset that "G10 L2" changed.
    auto started = link_->probe_z(touch_off);
    ASSERT_TRUE(log_->wait_for(
        [&](const LinkStatus&) {
          if (!started) started = link_->probe_z(touch_off);
          return started.has_value();
        },
        5s, "the touch-off taken"))
        << started.error().message();
    ASSERT_TRUE(log_->wait_for(
        [&](const LinkStatus&) {
          const auto snap = controller_.snapshot();
          return snap.at_rest && snap.lines_read > mark && snap.lines.back() == "$#" &&
                 std::ranges::any_of(snap.lines, [](const std::string& l) { return l.starts_with("G21 G94 G10 L20"); });
        },
        20s, "the touch-off done"));
    const auto after = controller_.snapshot();
    ASSERT_TRUE(after.contact);
    EXPECT_NEAR((*after.contact)[2], -5, 1e-9);
    // The contact reads the plate's thickness in work coordinates.
    EXPECT_NEAR((*after.contact)[2] - after.work_systems[0][2], 10, 0.005) << "G54 Z " << after.work_systems[0][2];
    EXPECT_NE(controller_.parser_state().find(c.modes), std::string::npos) << controller_.parser_state();
  }
}

// GRBL 1.1h built without single-axis homing ("[OPT:V,15,128]"), homing on:
// "home" of one axis is refused once the hub has read the build options,
// with nothing sent, and the machine stays where a jog of 1 mm then runs
// 1 mm. Before, "$HX" went, GRBL answered error 3 and stayed in its homing
// state, where every jog and every "home" were refused until a STOP.
TEST_F(FirmwareTest, OneAxisIsNotHomedOnAGrblBuiltWithoutIt) {
  ASSERT_TRUE(link_->send_command("$22=1"));
  ASSERT_TRUE(link_->send_command("$$"));
  ASSERT_TRUE(log_->wait_for([](const LinkStatus& s) { return s.axis_homing == 0; }, 5s, "the options read"));
  // The options may be read before the answer to "$$" that turns homing on.
  const auto homing_on = [&] {
    const auto on = link_->call<bool>(
        [](Session& s) -> std::expected<bool, LinkError> { return s.machine().settings().homing_enabled(); });
    return on && *on;
  };
  for (const auto limit = Clock::now() + 5s; !homing_on() && Clock::now() < limit;) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(homing_on()) << "$22=1 never read back";
  const auto homed = link_->home_axis(0);
  ASSERT_FALSE(homed);
  EXPECT_EQ(homed.error().message(), "this controller does not home a single axis: home all axes ($H)");
  EXPECT_EQ(read_count("$HX"), 0u);
  // Typed at the console too, as GRBL would read it.
  const auto typed = link_->send_command("$h x");
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().message(), homed.error().message());
  EXPECT_EQ(read_count("$h x"), 0u);

  const double x = controller_.snapshot().position[0];
  ASSERT_TRUE(link_->jog_step({1, 0, 0, 600}));
  ASSERT_TRUE(log_->wait_for([&](const LinkStatus&) { return read_count("$J=G91 G21 X1 F600") == 1; }, 2s, "the jog"));
  const auto after = rest(5s);
  EXPECT_TRUE(after.at_rest);
  EXPECT_NEAR(after.position[0] - x, 1, 1e-9);
  EXPECT_EQ(after.state, "Idle");
}

// GRBL given at the console a homing line it cannot read ("$HXY", on one
// built with single-axis homing: elsewhere the hub refuses it): it answers
// error 3 and stays in its homing state. An unlock, a pause or a resume asked then is refused,
// or, once the controller is out of it, does what it says; the hub resets
// the controller as soon as a report shows it standing still there, so it
// is back, in alarm, well within 10 s and never held (Hold:1) for long,
// without a STOP; it then unlocks and jogs. Before, "unlock" and "resume"
// answered as done and changed nothing, and "pause" left it in Hold:1
// until a STOP.
TEST_F(FirmwareTest, AGrblLeftInItsHomingStateIsBroughtOutWithoutAStop) {
  controller_.build_with_single_axis_homing();
  ASSERT_TRUE(link_->send_command("$22=1"));
  ASSERT_TRUE(link_->send_command("$I"));
  ASSERT_TRUE(log_->wait_for([](const LinkStatus& s) { return s.axis_homing == 1; }, 5s, "the options read"));
  ASSERT_TRUE(link_->send_command("$HXY"));
  const auto state_within = [&](std::initializer_list<std::string_view> states, Clock::duration timeout) {
    const auto limit = Clock::now() + timeout;
    std::string state = controller_.snapshot().state;
    while (std::ranges::find(states, state) == states.end() && Clock::now() < limit) {
      std::this_thread::sleep_for(1ms);
      state = controller_.snapshot().state;
    }
    return state;
  };
  // Each at once, while the controller is still in its homing state or
  // being brought out of it.
  if (link_->reset_and_unlock()) {
    EXPECT_EQ(state_within({"Idle"}, 2s), "Idle") << "unlock answered, but the controller stayed locked";
  }
  if (link_->pause_job(machine::PauseMode::Hold)) {
    EXPECT_EQ(state_within({"Hold:0"}, 2s), "Hold:0") << "pause answered, but the controller holds nothing";
  }
  const auto token = link_->ask_confirmation(machine::ConfirmAction::ResumeJob);
  ASSERT_TRUE(token);
  if (link_->resume_job(token->token, machine::ConfirmAction::ResumeJob)) {
    EXPECT_EQ(state_within({"Idle"}, 2s), "Idle") << "resume answered, but the controller stayed held";
  }

  EXPECT_NE(state_within({"Idle", "Alarm"}, 10s), "Home");
  ASSERT_TRUE(log_->wait_for(
      [](const LinkStatus& s) {
        return s.grbl_state.kind == machine::GrblState::Alarm || s.grbl_state.kind == machine::GrblState::Idle;
      },
      10s, "the controller out of its homing state"));
  EXPECT_LT(controller_.longest_hold_in_homing(), 10s);
  EXPECT_EQ(controller_.snapshot().resets, 1u);
  // The warning reaches the console with the hub's next publication, which
  // may come after the controller has already been reset.
  const auto warned = [&] {
    return log_->console_text(20).find("the controller refused “$HXY” but stays in its homing state") !=
           std::string::npos;
  };
  for (const auto limit = Clock::now() + 5s; !warned() && Clock::now() < limit;) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(warned()) << log_->console_text(20);

  ASSERT_TRUE(link_->reset_and_unlock());
  EXPECT_EQ(state_within({"Idle"}, 2s), "Idle");
  ASSERT_TRUE(log_->wait_for([](const LinkStatus& s) { return s.grbl_state.kind == machine::GrblState::Idle; }, 2s,
                             "the hub seeing it unlocked"));
  const double x = controller_.snapshot().position[0];
  ASSERT_TRUE(link_->jog_step({1, 0, 0, 600}));
  ASSERT_TRUE(log_->wait_for([&](const LinkStatus&) { return read_count("$J=G91 G21 X1 F600") == 1; }, 2s, "the jog"));
  const auto after = rest(5s);
  EXPECT_NEAR(after.position[0] - x, 1, 1e-9);
}

}  // namespace
}  // namespace vemro::link
