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

using Tags = std::vector<std::uint64_t>;

// One thread learns which of its streams have something to read, the end
// of a stream included, in the lane each is watched in, and a ring from
// another thread wakes it.
TEST(StreamWatch, TellsWhichStreamsHaveSomethingToReadByLaneAndWakesOnARing) {
  auto listener = TcpListener::bind(SocketAddress::loopback_v4(0));
  ASSERT_TRUE(listener);
  std::vector<TcpStream> clients;
  std::vector<TcpStream> served;
  for (int i = 0; i < 3; ++i) {
    auto client = TcpStream::connect(*listener->local_address(), kWatchBoundMs);
    ASSERT_TRUE(client);
    clients.push_back(std::move(*client));
    auto accepted = listener->accept(kWatchBoundMs);
    ASSERT_TRUE(accepted);
    served.push_back(std::move(accepted->stream));
  }
  using Lane = StreamWatch::Lane;
  using Want = StreamWatch::Want;
  StreamWatch watch;
  ASSERT_TRUE(watch.is_open());
  ASSERT_TRUE(watch.watch(served[0], 10));
  ASSERT_TRUE(watch.watch(served[1], 11, Want::Read, Lane::First));
  ASSERT_TRUE(watch.watch(served[2], 12));
  auto ready = watch.wait(0);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->first, Tags{});
  EXPECT_EQ(ready->rest, Tags{});

  ASSERT_TRUE(clients[1].write_all("x"));
  ASSERT_TRUE(clients[2].write_all("y"));
  ready = watch.wait(kWatchBoundMs);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->first, Tags{11});
  // The other may come a moment later.
  if (ready->rest.empty()) ready = watch.wait(kWatchBoundMs);
  EXPECT_EQ(ready->rest, Tags{12});
  // Moved to the other lane, and back.
  ASSERT_TRUE(watch.change(served[1], 11, Want::Read, Lane::Rest));
  ASSERT_TRUE(watch.change(served[2], 12, Want::Read, Lane::First));
  ready = watch.wait(kWatchBoundMs);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->first, Tags{12});
  EXPECT_EQ(ready->rest, Tags{11});
  watch.let_go(served[1]);
  watch.let_go(served[2]);

  clients[0].close();
  ready = watch.wait(kWatchBoundMs);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->rest, Tags{10});
  watch.let_go(served[0]);

  std::thread ringer([&] { watch.ring(); });
  ready = watch.wait(std::nullopt);
  ringer.join();
  ASSERT_TRUE(ready);
  EXPECT_TRUE(ready->first.empty() && ready->rest.empty());
  ready = watch.wait(0);  // rung once, heard once
  ASSERT_TRUE(ready);
  EXPECT_TRUE(ready->first.empty() && ready->rest.empty());
}

}  // namespace
}  // namespace vemro::platform
