#include "server/byte_ledger.hpp"

#include <gtest/gtest.h>

namespace vemro::http_server {
namespace {

// Whoever gives memory back to the system is woken once as much was given
// back since it last looked, not at every byte, and again after its look.
TEST(ByteLedger, CallsOnceMuchWasGivenBackSinceTheLastLook) {
  ByteLedger ledger(std::size_t{1} << 20);
  int calls = 0;
  ledger.on_much_released(100, [&] { ++calls; });
  ByteLedger::Charge charge = ledger.open();
  charge.set(150);
  charge.set(100);
  EXPECT_EQ(calls, 0);
  charge.set(0);
  EXPECT_EQ(calls, 1);
  charge.set(200);
  charge.set(0);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(ledger.take_released(), 350u);
  charge.set(120);
  charge.set(0);
  EXPECT_EQ(calls, 2);
}

// Memory done without when there is no room is refused without making the
// server close anyone for it; memory the server waits for is remembered.
TEST(ByteLedger, RemembersOnlyTheGrowthThatWaitsForRoom) {
  ByteLedger ledger(1000);
  ByteLedger::Charge held = ledger.open();
  ASSERT_TRUE(held.grow_to(800));
  ByteLedger::Charge other = ledger.open();
  EXPECT_FALSE(other.grow_to_if_room(400));
  EXPECT_EQ(ledger.take_excess(), 0u);
  EXPECT_TRUE(other.grow_to_if_room(200));
  EXPECT_FALSE(other.grow_to(600));
  EXPECT_EQ(ledger.take_excess(), 400u);
  EXPECT_EQ(ledger.held(), 1000u);
}

}  // namespace
}  // namespace vemro::http_server
