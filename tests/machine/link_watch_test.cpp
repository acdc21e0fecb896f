#include "machine/link_watch.hpp"

#include <gtest/gtest.h>

namespace vemro::machine {
namespace {

TEST(LinkWatch, PollsAndAsksTheStartUpQueriesOnTime) {
  LinkWatch watch;
  EXPECT_FALSE(watch.tick(10'000, false, 3000).poll);  // not open yet
  watch.open(1000);
  EXPECT_FALSE(watch.tick(1199, false, 3000).poll);
  EXPECT_TRUE(watch.tick(1200, false, 3000).poll);
  EXPECT_FALSE(watch.tick(2499, false, 3000).startup_queries);
  EXPECT_TRUE(watch.tick(2500, false, 3000).startup_queries);
  watch.startup_queries_queued();
  EXPECT_FALSE(watch.tick(2600, false, 3000).startup_queries);
}

TEST(LinkWatch, GivesUpOnAResetThatNeverGreets) {
  LinkWatch watch;
  watch.open(0);
  watch.reset_started(100);
  EXPECT_TRUE(watch.restarting());
  EXPECT_FALSE(watch.tick(2600, false, 1'000'000).reset_overdue);
  EXPECT_TRUE(watch.tick(2601, false, 1'000'000).reset_overdue);
  watch.reset_over();
  EXPECT_FALSE(watch.restarting());
}

// Silence is announced once, and its end once; a homing cycle stretches
// the limit to 120 s, counted again from its end.
TEST(LinkWatch, AnnouncesSilenceOnceAndWaitsForAHoming) {
  LinkWatch watch;
  watch.open(0);
  EXPECT_FALSE(watch.tick(3000, false, 3000).silence);
  EXPECT_EQ(watch.tick(3001, false, 3000).silence, true);
  EXPECT_FALSE(watch.tick(3002, false, 3000).silence);
  watch.report_seen(4000);
  EXPECT_EQ(watch.tick(4000, false, 3000).silence, false);

  EXPECT_FALSE(watch.tick(100'000, true, 3000).silence);
  EXPECT_FALSE(watch.tick(124'000, true, 3000).silence);  // ended 120 s after the report
  EXPECT_EQ(watch.tick(124'001, true, 3000).silence, true);
  // The end of the homing is a sign of life; silence counts from there.
  EXPECT_EQ(watch.tick(130'000, false, 3000).silence, false);
  EXPECT_FALSE(watch.tick(133'000, false, 3000).silence);
  EXPECT_EQ(watch.tick(133'001, false, 3000).silence, true);
  EXPECT_TRUE(watch.silent());
}

}  // namespace
}  // namespace vemro::machine
