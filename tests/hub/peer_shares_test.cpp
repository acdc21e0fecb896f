#include "hub/peer_shares.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <utility>

namespace vemro::http_server {
namespace {

// The requests that wait stand for themselves as numbers here.
using Shares = PeerShares<int>;
constexpr std::chrono::milliseconds kNoWait{0};

TEST(PeerShares, GivesEachPeerItsShareBackOnceWhateverMovesIt) {
  Shares shares(2, 0);
  auto first = shares.take("10.0.0.2");
  auto second = shares.take("10.0.0.2");
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(shares.take("10.0.0.2"));
  EXPECT_TRUE(shares.take("10.0.0.3"));  // another peer's share, given back at once

  // Moved twice, then destroyed: given back once.
  std::optional<Shares::Share> moved(std::move(*first));
  first.reset();
  EXPECT_FALSE(shares.take("10.0.0.2"));
  Shares::Share last = std::move(*moved);
  moved.reset();
  EXPECT_FALSE(shares.take("10.0.0.2"));
  // Assigned over: the share it held goes back.
  last = std::move(*second);
  second.reset();
  auto again = shares.take("10.0.0.2");
  EXPECT_TRUE(again);
  EXPECT_FALSE(shares.take("10.0.0.2"));
}

// Past its share, a peer's read requests wait, at most so many, and its
// threads take them in the order they were read; a share passed on to none
// goes back, and a request that finds room is served at once.
TEST(PeerShares, PassesAShareOnToThePeersWaitingRequestsInTurn) {
  Shares shares(1, 2);
  auto held = shares.take("10.0.0.2");
  ASSERT_TRUE(held);
  EXPECT_TRUE(shares.start_waiting("10.0.0.2"));
  EXPECT_TRUE(shares.start_waiting("10.0.0.2"));
  EXPECT_FALSE(shares.start_waiting("10.0.0.2"));
  EXPECT_FALSE(shares.take_or_wait("10.0.0.2", 1));
  EXPECT_FALSE(shares.take_or_wait("10.0.0.2", 2));
  EXPECT_EQ(held->pass_on(kNoWait), 1);
  EXPECT_TRUE(shares.start_waiting("10.0.0.2"));  // the first no longer waits
  shares.stop_waiting("10.0.0.2");                // let go unread
  EXPECT_EQ(held->pass_on(kNoWait), 2);
  EXPECT_EQ(held->pass_on(kNoWait), std::nullopt);
  EXPECT_FALSE(held->pass_on(kNoWait));  // given back once

  EXPECT_TRUE(shares.start_waiting("10.0.0.2"));
  auto now = shares.take_or_wait("10.0.0.2", 3);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->second, 3);
  EXPECT_FALSE(shares.take("10.0.0.2"));

  // A read request given back with a share that found no thread waits for
  // the peer's other share; with none left, it comes back to its caller.
  EXPECT_TRUE(shares.start_waiting("10.0.0.3"));
  auto first = shares.take_or_wait("10.0.0.3", 5);
  ASSERT_TRUE(first);
  {
    Shares two(2, 2);
    auto kept = two.take("10.0.0.4");
    EXPECT_TRUE(two.start_waiting("10.0.0.4"));
    auto other = two.take_or_wait("10.0.0.4", 6);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->first.give_back_with(std::move(other->second)), std::nullopt);
    EXPECT_EQ(kept->pass_on(kNoWait), 6);
  }
  EXPECT_EQ(first->first.give_back_with(std::move(first->second)), 5);
  shares.stop_waiting("10.0.0.3");

  // The last share of a peer that goes without passing on lets the peer's
  // waiting requests go: none is left waiting for nobody.
  EXPECT_TRUE(shares.start_waiting("10.0.0.2"));
  EXPECT_FALSE(shares.take_or_wait("10.0.0.2", 4));
  now.reset();
  EXPECT_TRUE(shares.start_waiting("10.0.0.2"));
  EXPECT_TRUE(shares.start_waiting("10.0.0.2"));
  EXPECT_TRUE(shares.take("10.0.0.2"));
}

}  // namespace
}  // namespace vemro::http_server
