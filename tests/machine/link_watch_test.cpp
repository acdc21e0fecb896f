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

bool anything_due(const LinkWatch::Due& due) {
  return due.poll || due.startup_queries || due.reset_overdue || due.silence.has_value();
}

// An owner that sleeps until next_due misses nothing: a tick just before
// finds nothing due, a tick then finds something, in every state the
// watch goes through; a homing cycle is looked at every turn.
TEST(LinkWatch, NextDueIsTheFirstTimeATickFindsWork) {
  constexpr std::uint64_t kSilent = 3000;
  LinkWatch watch;
  watch.open(0);
  std::uint64_t now = 0;
  for (int turn = 0; turn < 60; ++turn) {
    if (turn == 10) watch.startup_queries_queued();
    if (turn == 20) watch.reset_started(now);
    if (turn == 25) watch.reset_over();
    if ((turn % 7 == 3 && turn < 30) || turn == 55) watch.report_seen(now);
    const std::uint64_t due = watch.next_due(now, false, kSilent);
    ASSERT_GE(due, now);
    ASSERT_LE(due, now + LinkWatch::kPollInterval) << turn;
    if (due > now) {
      LinkWatch before = watch;
      EXPECT_FALSE(anything_due(before.tick(due - 1, false, kSilent))) << turn;
    }
    EXPECT_TRUE(anything_due(watch.tick(due, false, kSilent))) << turn;
    now = due;
  }
  EXPECT_EQ(watch.next_due(now, true, kSilent), now);
}

}  // namespace
}  // namespace vemro::machine
