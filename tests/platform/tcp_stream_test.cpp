#include "platform/tcp_stream.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/resolve.hpp"
#include "platform/tcp_listener.hpp"
#include "platform/tcp_os.hpp"
#include "platform/wake_signal.hpp"
#include "support/elapsed.hpp"

namespace vemro::platform {
namespace {

// Waits that a passing test never reaches; they only keep a failing one
// from hanging.
constexpr std::uint32_t kBoundMs = 5000;

struct Pair {
  TcpListener listener;
  TcpStream client;
  TcpStream server;
};

Pair connected_pair(const SocketAddress& where) {
  Pair pair;
  auto listener = TcpListener::bind(where);
  EXPECT_TRUE(listener.has_value()) << listener.error().text;
  pair.listener = std::move(*listener);
  auto client = TcpStream::connect(*pair.listener.local_address(), kBoundMs);
  EXPECT_TRUE(client.has_value()) << client.error().text;
  pair.client = std::move(*client);
  auto accepted = pair.listener.accept(kBoundMs);
  EXPECT_TRUE(accepted.has_value()) << accepted.error().text;
  pair.server = std::move(accepted->stream);
  pair.client.set_read_timeout(kBoundMs);
  pair.server.set_read_timeout(kBoundMs);
  return pair;
}

std::string read_some(TcpStream& stream) {
  std::array<std::uint8_t, 64> buffer{};
  auto count = stream.read(buffer);
  EXPECT_TRUE(count.has_value()) << count.error().text;
  return std::string(buffer.begin(), buffer.begin() + static_cast<long>(count.value_or(0)));
}

using Clock = std::chrono::steady_clock;

using vemro::testing::elapsed_ms;

TEST(TcpStream, CarriesBytesBothWaysOverIpv4AndIpv6) {
  for (const auto& where : {SocketAddress::loopback_v4(0), SocketAddress::loopback_v6(0)}) {
    auto probe = TcpListener::bind(where);
    if (!probe && where.family == SocketAddress::Family::V6) {
      GTEST_LOG_(INFO) << "no IPv6 loopback here: " << probe.error().text;
      continue;
    }
    probe = {};
    Pair pair = connected_pair(where);
    ASSERT_TRUE(pair.client.set_nodelay(true).has_value());
    ASSERT_TRUE(pair.client.write_all(std::string_view("ping")).has_value());
    EXPECT_EQ(read_some(pair.server), "ping");
    ASSERT_TRUE(pair.server.write_all(std::string_view("pong")).has_value());
    EXPECT_EQ(read_some(pair.client), "pong");
    EXPECT_EQ(pair.client.peer_address()->port, pair.listener.local_address()->port);
    EXPECT_EQ(pair.client.peer_address()->family, where.family);
  }
}

TEST(TcpStream, TellsAClosedPeerApartFromATimeOut) {
  Pair pair = connected_pair(SocketAddress::loopback_v4(0));
  std::array<std::uint8_t, 16> buffer{};

  pair.client.set_read_timeout(30);
  auto quiet = pair.client.read(buffer);
  ASSERT_FALSE(quiet.has_value());
  EXPECT_EQ(quiet.error().kind, IoKind::TimedOut);

  // Zero means "only what is there now", never "wait forever".
  pair.client.set_read_timeout(0);
  const auto start = Clock::now();
  auto immediate = pair.client.read(buffer);
  ASSERT_FALSE(immediate.has_value());
  EXPECT_EQ(immediate.error().kind, IoKind::TimedOut);
  EXPECT_LT(elapsed_ms(start), kBoundMs);

  pair.client.set_read_timeout(kBoundMs);
  pair.server.close();
  auto closed = pair.client.read(buffer);
  ASSERT_TRUE(closed.has_value()) << closed.error().text;
  EXPECT_EQ(*closed, 0u);
}

// A peer that only shut down its sending side may still read: it is not
// gone. One that closed is, once bytes sent to it have been refused.
TEST(TcpStream, IsGoneOnlyOnceThePeerCanNoLongerRead) {
  Pair half = connected_pair(SocketAddress::loopback_v4(0));
  ASSERT_TRUE(half.client.shutdown_write());
  std::array<std::uint8_t, 16> buffer{};
  half.server.set_read_timeout(kBoundMs);
  ASSERT_EQ(half.server.read(buffer).value_or(1), 0u);  // its end of the stream
  EXPECT_FALSE(half.server.is_gone());
  ASSERT_TRUE(half.server.write_all("HTTP/1.1 "));
  EXPECT_FALSE(half.server.is_gone());

  Pair closed = connected_pair(SocketAddress::loopback_v4(0));
  EXPECT_FALSE(closed.server.is_gone());
  closed.client.close();
  ASSERT_TRUE(closed.server.write_all("HTTP/1.1 "));
  // Its system answers the bytes with a reset, a moment later.
  const auto start = Clock::now();
  while (!closed.server.is_gone() && elapsed_ms(start) < kBoundMs) std::this_thread::yield();
  EXPECT_TRUE(closed.server.is_gone());
}

TEST(TcpStream, WritingToAGonePeerFailsWithoutSigpipe) {
  Pair pair = connected_pair(SocketAddress::loopback_v4(0));
  pair.server.close();
  // The first write may still be taken; the reset that answers it makes a
  // later one fail. A SIGPIPE would end the test program here.
  IoResult<void> result;
  for (int i = 0; i < 100 && result; ++i) result = pair.client.write_all(std::string_view("data"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, IoKind::ConnectionAborted) << result.error().text;
}

TEST(TcpStream, AWriteThatThePeerNeverTakesTimesOut) {
  Pair pair = connected_pair(SocketAddress::loopback_v4(0));
  pair.client.set_write_timeout(50);
  const std::vector<std::uint8_t> block(1 << 20, 'x');
  IoResult<void> result;
  for (int i = 0; i < 1024 && result; ++i) result = pair.client.write_all(block);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, IoKind::TimedOut);
}

// The system may say a socket is ready for a send and still refuse it (when
// the memory of all connections is short): a transfer tries once when it
// may not wait, and otherwise pauses between refusals and gives up at its
// deadline, instead of trying again without end.
TEST(TcpStream, ATransferRefusedWhileReadyEndsWithinItsTimeOut) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);  // its writing end is ready while the pipe is empty
  for (const std::uint32_t timeout_ms : {0u, 200u}) {
    SCOPED_TRACE(timeout_ms);
    auto tries = std::make_shared<std::atomic<int>>(0);
    auto give_up = std::make_shared<std::atomic<bool>>(false);
    std::promise<IoResult<std::size_t>> result;
    auto done = result.get_future();
    const auto start = Clock::now();
    std::thread([=, result = std::move(result)]() mutable {
      result.set_value(os::transfer_within(ends[1], POLLOUT, timeout_ms, [&]() -> long {
        tries->fetch_add(1);
        if (give_up->load()) return 0;  // lets a transfer that never ends go at the test's end
        errno = EAGAIN;
        return -1;
      }));
    }).detach();
    const bool ended = done.wait_for(std::chrono::milliseconds(kBoundMs)) == std::future_status::ready;
    give_up->store(true);
    ASSERT_TRUE(ended) << tries->load() << " tries";
    const auto moved = done.get();
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error().kind, IoKind::TimedOut);
    EXPECT_GE(elapsed_ms(start), timeout_ms);
    EXPECT_LT(tries->load(), timeout_ms == 0 ? 2 : 20);
  }
  ::close(ends[0]);
  ::close(ends[1]);
}

TEST(TcpStream, ConnectsFromAChosenLocalAddress) {
  auto listener = TcpListener::bind(SocketAddress::loopback_v4(0));
  ASSERT_TRUE(listener.has_value());
  const SocketAddress from = SocketAddress::v4({127, 0, 0, 7}, 0);
  auto client = TcpStream::connect(*listener->local_address(), kBoundMs, from);
  ASSERT_TRUE(client.has_value()) << client.error().text;
  auto accepted = listener->accept(kBoundMs);
  ASSERT_TRUE(accepted.has_value()) << accepted.error().text;
  EXPECT_EQ(accepted->peer.host_text(), "127.0.0.7");
  EXPECT_EQ(accepted->peer.port, client->local_address()->port);
}

TEST(TcpStream, ConnectFailures) {
  // A port that was just free: nobody listens there any more.
  std::uint16_t port = 0;
  {
    auto listener = TcpListener::bind(SocketAddress::loopback_v4(0));
    ASSERT_TRUE(listener.has_value());
    port = listener->local_address()->port;
  }
  auto refused = TcpStream::connect(SocketAddress::loopback_v4(port), kBoundMs);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, IoKind::ConnectionRefused);

  auto zero = TcpStream::connect(SocketAddress::loopback_v4(port), 0);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().kind, IoKind::InvalidInput);
}

TEST(TcpListener, AcceptWithNothingPendingReturnsAtOnce) {
  auto listener = TcpListener::bind(SocketAddress::loopback_v4(0));
  ASSERT_TRUE(listener.has_value());
  auto none = listener->accept(0);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, IoKind::WouldBlock);
  auto still_none = listener->accept(20);
  ASSERT_FALSE(still_none.has_value());
  EXPECT_EQ(still_none.error().kind, IoKind::WouldBlock);
}

// A thread in line waits first and takes afterwards: a connection that
// came before it joined, or while it was busy, must still reach it.
TEST(ListenerTurn, TakesConnectionsThatCameBeforeItsWait) {
  auto listener = TcpListener::bind(SocketAddress::loopback_v4(0));
  ASSERT_TRUE(listener.has_value());
  const SocketAddress where = *listener->local_address();
  WakeSignal wake;
  auto early = TcpStream::connect(where, kBoundMs);
  ASSERT_TRUE(early.has_value());
  auto turn = ListenerTurn::join(*listener, wake);
  ASSERT_TRUE(turn.has_value()) << turn.error().text;
  auto first = turn->accept(kBoundMs);
  ASSERT_TRUE(first.has_value()) << first.error().text;
  EXPECT_EQ(first->peer.port, early->local_address()->port);

  auto busy = TcpStream::connect(where, kBoundMs);
  ASSERT_TRUE(busy.has_value());
  ASSERT_TRUE(turn->rejoin().has_value());
  auto second = turn->accept(kBoundMs);
  ASSERT_TRUE(second.has_value()) << second.error().text;
  EXPECT_EQ(second->peer.port, busy->local_address()->port);

  auto none = turn->accept(20);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, IoKind::WouldBlock);
}

// A server that stops raises the signal and stops listening: every thread
// in line leaves its wait, and the address is free again at once although
// the threads still hold the listener.
TEST(ListenerTurn, TheSignalEndsEveryWaitAndTheAddressIsFreedAtOnce) {
  auto listener = TcpListener::bind(SocketAddress::loopback_v4(0));
  ASSERT_TRUE(listener.has_value());
  const SocketAddress where = *listener->local_address();
  WakeSignal wake;
  std::vector<std::future<IoResult<Accepted>>> waits;
  for (int i = 0; i < 2; ++i) {
    auto turn = ListenerTurn::join(*listener, wake);
    ASSERT_TRUE(turn.has_value());
    waits.push_back(std::async(std::launch::async, [turn = std::move(*turn)]() mutable { return turn.accept({}); }));
  }
  wake.raise();
  for (auto& wait : waits) {
    ASSERT_EQ(wait.wait_for(std::chrono::milliseconds(kBoundMs)), std::future_status::ready);
    const auto ended = wait.get();
    ASSERT_FALSE(ended.has_value());
    EXPECT_EQ(ended.error().kind, IoKind::WouldBlock);
  }

  WakeSignal quiet;
  auto turn = ListenerTurn::join(*listener, quiet);
  ASSERT_TRUE(turn.has_value());
  listener->stop_listening();
  EXPECT_TRUE(TcpListener::bind(where).has_value());
  const auto after = turn->accept(kBoundMs);
  ASSERT_FALSE(after.has_value());
  EXPECT_NE(after.error().kind, IoKind::WouldBlock);
}

TEST(Resolve, LiteralsGiveThemselvesAndUnknownNamesFail) {
  auto v4 = resolve("127.0.0.1", 8080);
  ASSERT_TRUE(v4.has_value());
  ASSERT_EQ(v4->size(), 1u);
  EXPECT_EQ((*v4)[0], SocketAddress::loopback_v4(8080));
  EXPECT_EQ((*v4)[0].to_string(), "127.0.0.1:8080");

  auto v6 = resolve("::1", 80);
  ASSERT_TRUE(v6.has_value());
  ASSERT_EQ(v6->size(), 1u);
  EXPECT_EQ((*v6)[0], SocketAddress::loopback_v6(80));
  EXPECT_EQ((*v6)[0].to_string(), "[::1]:80");

  auto empty = resolve("", 80);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind, IoKind::NotFound);
  EXPECT_FALSE(empty.error().text.empty());
}

}  // namespace
}  // namespace vemro::platform
