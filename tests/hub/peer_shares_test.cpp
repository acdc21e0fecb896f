#include "hub/peer_shares.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <utility>

namespace vemro::http_server {
namespace {

TEST(PeerShares, GivesEachPeerItsShareBackOnceWhateverMovesIt) {
  PeerShares shares(2, 0);
  auto first = shares.take("10.0.0.2");
  auto second = shares.take("10.0.0.2");
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(shares.take("10.0.0.2"));
  EXPECT_TRUE(shares.take("10.0.0.3"));  // another peer's share, given back at once

  // Moved twice, then destroyed: given back once.
  std::optional<PeerShares::Share> moved(std::move(*first));
  first.reset();
  EXPECT_FALSE(shares.take("10.0.0.2"));
  PeerShares::Share last = std::move(*moved);
  moved.reset();
  EXPECT_FALSE(shares.take("10.0.0.2"));
  // Assigned over: the share it held goes back.
  last = std::move(*second);
  second.reset();
  auto again = shares.take("10.0.0.2");
  EXPECT_TRUE(again);
  EXPECT_FALSE(shares.take("10.0.0.2"));
}

// A peer's connections that wait without a thread are counted apart from
// its shares, at most so many; one that is read or let go makes room.
TEST(PeerShares, CountsThePeersWaitingConnectionsUpToTheirLimit) {
  PeerShares shares(1, 2);
  auto held = shares.take("10.0.0.2");
  ASSERT_TRUE(held);
  EXPECT_TRUE(shares.start_waiting("10.0.0.2"));
  EXPECT_TRUE(shares.start_waiting("10.0.0.2"));
  EXPECT_FALSE(shares.start_waiting("10.0.0.2"));
  EXPECT_TRUE(shares.start_waiting("10.0.0.3"));  // another peer's
  shares.stop_waiting("10.0.0.2");
  EXPECT_TRUE(shares.start_waiting("10.0.0.2"));
  EXPECT_FALSE(shares.start_waiting("10.0.0.2"));

  // The waiting ones hold no share: once the last share and waiting
  // connection are gone, the peer starts afresh.
  held.reset();
  auto share = shares.take("10.0.0.2");
  EXPECT_TRUE(share);
  share.reset();
  shares.stop_waiting("10.0.0.2");
  shares.stop_waiting("10.0.0.2");
  EXPECT_TRUE(shares.start_waiting("10.0.0.2"));
  EXPECT_TRUE(shares.start_waiting("10.0.0.2"));
  EXPECT_TRUE(shares.take("10.0.0.2"));
}

}  // namespace
}  // namespace vemro::http_server
