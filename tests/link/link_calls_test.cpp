#include "link/link.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "link/memory_transport.hpp"
#include "link_harness.hpp"

namespace vemro::link {
namespace {

using namespace std::chrono_literals;
using testing::grbl_profile;
using testing::SessionHold;
using testing::start_link;
using testing::StatusLog;
using Clock = std::chrono::steady_clock;

TEST(LinkCalls, AStopCancelsTheRequestsQueuedBeforeItAfterResettingTheController) {
  MemoryPeer peer;
  auto link = start_link(peer.transport(), grbl_profile());
  std::atomic<int> ran{0};
  const auto count_run = [&](Session&) -> std::expected<int, LinkError> { return ++ran; };
  SessionHold hold(*link);
  std::vector<Link::PendingAnswer<int>> queued;
  for (int i = 0; i < 3; ++i) queued.push_back(link->submit<int>(count_run));
  ASSERT_TRUE(link->request_stop());
  hold.release();
  EXPECT_EQ(hold.answer(), 0);
  for (auto& answer : queued) {
    const auto result = answer.wait();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, LinkError::Cancelled);
    // Answered after the reset reached the controller.
    EXPECT_NE(peer.received().find('\x18'), std::string::npos);
  }
  EXPECT_EQ(ran.load(), 0);
  // A call made after the stop runs.
  EXPECT_EQ(link->call<int>(count_run), 1);
}

TEST(LinkCalls, AClosedLinkAnswersAtOnce) {
  MemoryPeer peer;
  auto link = start_link(peer.transport(), grbl_profile());
  link->close();
  link->close();
  const auto before = Clock::now();
  const auto result = link->call<int>([](Session&) -> std::expected<int, LinkError> { return 1; });
  // Far within the 5 s a call may wait for a session.
  EXPECT_LT(Clock::now() - before, 2500ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, LinkError::Closed);
  EXPECT_EQ(link->request_stop().error().kind, LinkError::Closed);
  EXPECT_FALSE(link->is_open());
  EXPECT_EQ(link->status().link, LinkState::Disconnected);
  EXPECT_EQ(link->status().link, LinkState::Disconnected);
}

TEST(LinkCalls, ACallTheSessionNeverReachesAnswersNotRespondingAndNeverRuns) {
  MemoryPeer peer;
  // The silent controller never answers the driver's queries: closing
  // need not wait for them long.
  auto link = start_link(peer.transport(), grbl_profile(), std::nullopt,
                         [](LinkOptions& options) { options.closing_grace_ms = 100; });
  std::atomic<bool> ran{false};
  SessionHold hold(*link);
  const auto before = Clock::now();
  const auto result = link->call<int>([&](Session&) -> std::expected<int, LinkError> {
    ran = true;
    return 1;
  });
  const auto waited = Clock::now() - before;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, LinkError::NotResponding);
  EXPECT_GE(waited, 5000ms);
  EXPECT_LT(waited, 6000ms);
  hold.release();
  EXPECT_EQ(hold.answer(), 0);
  // The session has gone past the abandoned call.
  EXPECT_EQ(link->call<int>([](Session&) -> std::expected<int, LinkError> { return 2; }), 2);
  EXPECT_FALSE(ran.load());
}

TEST(LinkCalls, EventsAndNoticesAreHandedOutOnce) {
  MemoryPeer peer;
  auto link = start_link(peer.transport(), grbl_profile());
  ASSERT_TRUE(link->call<int>([](Session& session) -> std::expected<int, LinkError> {
    session.push_notice(2, "one");
    return 0;
  }));
  const auto first = link->status();
  ASSERT_FALSE(first.events.empty());
  EXPECT_EQ(std::get<link_event::Opened>(first.events.front()).target, "sim");
  EXPECT_EQ(first.console.back().text, "one");
  const auto second = link->status();
  EXPECT_TRUE(second.events.empty());
  EXPECT_TRUE(second.console.empty());
  EXPECT_EQ(second.target, "sim");
  EXPECT_EQ(second.link, LinkState::Connecting);  // the controller said nothing
}

// The publication that an answer points to came after its operation ran:
// a copy taken once it is read shows what the operation did.
TEST(LinkCalls, AnAnswerPointsToAPublicationMadeAfterItsOperationRan) {
  MemoryPeer peer;
  auto link = start_link(peer.transport(), grbl_profile());
  for (int i = 0; i < 3; ++i) {
    const std::string text = "call " + std::to_string(i);
    std::uint64_t before = 0;
    ASSERT_TRUE(link->call<int>([&](Session& session) -> std::expected<int, LinkError> {
      before = link->publications();
      session.push_notice(2, text);
      return 0;
    }));
    const std::uint64_t answered = link->answered_publication();
    EXPECT_GT(answered, before) << text;
    EXPECT_LE(answered, link->publications()) << text;
    EXPECT_EQ(link->status().console.back().text, text);
  }
}

TEST(LinkCalls, AFailedWriteEndsTheSession) {
  MemoryPeer peer;
  auto link = start_link(peer.transport(), grbl_profile());
  StatusLog log(*link);
  peer.fail_writes("port gone");
  ASSERT_TRUE(link->request_stop());  // its reset byte is written at once, if nothing failed before
  ASSERT_TRUE(log.wait_for([](const LinkStatus& s) { return s.link == LinkState::Disconnected; }, 5s, "the end"));
  EXPECT_EQ(log.last().error, "port gone");
  EXPECT_EQ(log.count_events<link_event::LinkLost>(), 1u);
  EXPECT_EQ(log.count_events<link_event::Closed>(), 0u);
  EXPECT_FALSE(link->is_open());
  EXPECT_EQ(link->request_stop().error().kind, LinkError::Closed);
}

// Eight threads call, one stops every few milliseconds: every call answers,
// and an operation queued before a stop does not run after it.
TEST(LinkCalls, CallsUnderRepeatedStops) {
  MemoryPeer peer;
  auto link = start_link(peer.transport(), grbl_profile());
  std::atomic<std::uint64_t> stops{0};
  std::atomic<bool> done{false};
  std::atomic<int> answered{0}, cancelled{0}, late{0}, failed{0};

  std::thread stopper([&] {
    std::mt19937 random(19);
    while (!done) {
      stops.fetch_add(1);
      if (!link->request_stop()) failed.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(3 + random() % 3));
    }
  });
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&] {
      while (!done) {
        auto seen_at_run = std::make_shared<std::atomic<std::uint64_t>>(0);
        auto answer = link->submit<int>([&, seen_at_run](Session& session) -> std::expected<int, LinkError> {
          seen_at_run->store(stops.load());
          session.push_notice(2, "call");
          return 1;
        });
        const std::uint64_t queued = stops.load();
        const auto result = answer.wait();
        if (result) {
          answered.fetch_add(1);
          // Three stops begun after the call was queued (so the first two
          // fully done) and still run: the session ignored a stop.
          if (seen_at_run->load() >= queued + 3) late.fetch_add(1);
        } else if (result.error().kind == LinkError::Cancelled) {
          cancelled.fetch_add(1);
        } else {
          failed.fetch_add(1);
        }
      }
    });
  }
  std::this_thread::sleep_for(2s);
  done = true;
  stopper.join();
  for (auto& caller : callers) caller.join();

  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(late.load(), 0);
  EXPECT_GT(answered.load(), 0);
  EXPECT_GT(cancelled.load(), 0);
  EXPECT_GT(stops.load(), 100u);
  EXPECT_EQ(link->call<int>([](Session&) -> std::expected<int, LinkError> { return 7; }), 7);
  link->close();
  EXPECT_FALSE(link->is_open());
}

}  // namespace
}  // namespace vemro::link
