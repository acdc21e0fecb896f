#include "server/thread_rooms.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace vemro::http_server {
namespace {

// Many takers let go at the same instant take and give back rooms as fast
// as they can, as the accept thread, the reader of the waiting connections
// and the request threads do under load: at no moment are more rooms
// taken than there are, and every room comes back.
TEST(ThreadRooms, ManyTakersAtOnceNeverTakeMoreRoomsThanThereAre) {
  constexpr unsigned kRooms = 4;
  constexpr int kTakers = 32;
  constexpr int kTries = 20'000;
  ThreadRooms rooms(kRooms);
  std::atomic<unsigned> most_taken{0};
  std::atomic<int> rooms_taken{0};
  std::latch start(kTakers);
  std::vector<std::thread> takers;
  for (int t = 0; t < kTakers; ++t) {
    takers.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < kTries; ++i) {
        std::optional<ThreadRooms::Room> room = rooms.take();
        if (!room) continue;
        rooms_taken.fetch_add(1);
        const unsigned now = rooms.taken();
        unsigned most = most_taken.load();
        while (now > most && !most_taken.compare_exchange_weak(most, now)) {
        }
      }
    });
  }
  for (auto& taker : takers) taker.join();
  EXPECT_LE(most_taken.load(), kRooms);
  EXPECT_GT(rooms_taken.load(), 0);
  EXPECT_EQ(rooms.taken(), 0u);

  // Moved rooms are given back once; a room assigned over gives its own back.
  std::optional<ThreadRooms::Room> first = rooms.take();
  std::optional<ThreadRooms::Room> second = rooms.take();
  ThreadRooms::Room moved = std::move(*first);
  first.reset();
  EXPECT_EQ(rooms.taken(), 2u);
  moved = std::move(*second);
  second.reset();
  EXPECT_EQ(rooms.taken(), 1u);
}

}  // namespace
}  // namespace vemro::http_server
