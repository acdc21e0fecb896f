#include "platform/stream_watch.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "platform/tcp_listener.hpp"

namespace vemro::platform {
namespace {

// Waits that a passing test never reaches; they only keep a failing one
// from hanging.
constexpr std::uint32_t kWatchBoundMs = 5000;

// One thread learns which of its streams have something to read, the end
// of a stream included, and a ring from another thread wakes it.
TEST(StreamWatch, TellsWhichStreamsHaveSomethingToReadAndWakesOnARing) {
  auto listener = TcpListener::bind(SocketAddress::loopback_v4(0));
  ASSERT_TRUE(listener);
  std::vector<TcpStream> clients;
  std::vector<TcpStream> served;
  for (int i = 0; i < 2; ++i) {
    auto client = TcpStream::connect(*listener->local_address(), kWatchBoundMs);
    ASSERT_TRUE(client);
    clients.push_back(std::move(*client));
    auto accepted = listener->accept(kWatchBoundMs);
    ASSERT_TRUE(accepted);
    served.push_back(std::move(accepted->stream));
  }
  StreamWatch watch;
  ASSERT_TRUE(watch.is_open());
  ASSERT_TRUE(watch.watch(served[0], 10));
  ASSERT_TRUE(watch.watch(served[1], 11));
  EXPECT_EQ(watch.wait(0), std::vector<std::uint64_t>{});

  ASSERT_TRUE(clients[1].write_all("x"));
  EXPECT_EQ(watch.wait(kWatchBoundMs), std::vector<std::uint64_t>{11});
  clients[0].close();
  watch.let_go(served[1]);
  EXPECT_EQ(watch.wait(kWatchBoundMs), std::vector<std::uint64_t>{10});
  watch.let_go(served[0]);

  std::thread ringer([&] { watch.ring(); });
  EXPECT_EQ(watch.wait(std::nullopt), std::vector<std::uint64_t>{});
  ringer.join();
  EXPECT_EQ(watch.wait(0), std::vector<std::uint64_t>{});  // rung once, heard once
}

}  // namespace
}  // namespace vemro::platform
