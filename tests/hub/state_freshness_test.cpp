#include "hub/state_freshness.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "memory_machine.hpp"

namespace vemro::hub {
namespace {

using namespace std::chrono_literals;

// Longer than any test runs: an answer or a sleep that returns did not
// run into it.
constexpr auto kForever = 600s;
// How long a test waits for what must happen before failing.
constexpr auto kBound = 10s;

class StateFreshnessTest : public ::testing::Test {
 protected:
  StateFreshnessTest()
      : link_(testing::memory_link(profiles::DeviceProfile::builtin_3018())),
        other_(testing::memory_link(profiles::DeviceProfile::builtin_3018())) {}

  // An answer of `link_` that waits for `publication` on its own thread.
  std::future<void> answer_waiting(std::uint64_t publication) {
    return std::async(std::launch::async, [this, publication] { freshness_.await(*link_, publication, kForever); });
  }

  StateFreshness freshness_;
  std::shared_ptr<link::Link> link_;
  std::shared_ptr<link::Link> other_;
};

TEST_F(StateFreshnessTest, AnAnswerGoesAtOnceWhenTheStoredObjectIsNotBehindIt) {
  // Nothing of its link stored yet; then its link's state, as new or newer;
  // then another link's.
  freshness_.await(*link_, 7, kForever);
  freshness_.stored(link_.get(), 7);
  freshness_.await(*link_, 7, kForever);
  freshness_.await(*link_, 3, kForever);
  freshness_.stored(other_.get(), 1);
  freshness_.await(*link_, 9, kForever);
}

TEST_F(StateFreshnessTest, AnAnswerWakesTheLoopAndGoesOnceANewEnoughObjectIsStored) {
  freshness_.stored(link_.get(), 4);
  auto answer = answer_waiting(6);
  // The loop, asleep for ever, is woken for a turn.
  auto turn = std::async(std::launch::async, [this] { freshness_.sleep(kForever); });
  ASSERT_EQ(turn.wait_for(kBound), std::future_status::ready) << "the loop was not woken";
  EXPECT_NE(answer.wait_for(0s), std::future_status::ready);
  // A build from before the answer is not enough.
  freshness_.stored(link_.get(), 5);
  EXPECT_NE(answer.wait_for(0s), std::future_status::ready);
  freshness_.stored(link_.get(), 6);
  EXPECT_EQ(answer.wait_for(kBound), std::future_status::ready) << "the answer still waits";
}

TEST_F(StateFreshnessTest, AnAnswerGoesWhenItsLinkLeaves) {
  freshness_.stored(link_.get(), 1);
  auto answer = answer_waiting(2);
  freshness_.sleep(kForever);
  freshness_.stored(nullptr, 0);
  EXPECT_EQ(answer.wait_for(kBound), std::future_status::ready) << "the answer still waits";
}

TEST_F(StateFreshnessTest, AnAnswerGoesAfterItsLimitWhenTheLoopNeverBuilds) {
  freshness_.stored(link_.get(), 1);
  freshness_.await(*link_, 2, 0ms);
  // Its wish stands: the loop's next sleep ends at once.
  freshness_.sleep(kForever);
}

}  // namespace
}  // namespace vemro::hub
