// The link over real wires: a controller on a loopback TCP port, and the
// simulated GRBL controller behind a pseudo-terminal.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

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

  // Each stop's reset goes out within one read wait of the session (5 ms);
  // the median leaves room for a loaded machine.
  std::vector<Clock::duration> delays;
  for (std::size_t i = 1; i <= 7; ++i) {
    const auto asked = Clock::now();
    ASSERT_TRUE(link_->request_stop());
    ASSERT_TRUE(peer().wait_received([&](std::string_view got) { return count_of(got, "\x18") == i; }, 2s));
    delays.push_back(peer().arrivals_of('\x18').back() - asked);
    std::this_thread::sleep_for(10ms);
  }
  std::ranges::sort(delays);
  EXPECT_LT(delays[delays.size() / 2], 8ms);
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

}  // namespace
}  // namespace vemro::link
