/*
 * Checks that a full trace ring drops its oldest segments while indices keep counting every push,
 * and that a slice reports where it really starts.
 */
#include "virtual/trace_ring.hpp"

#include <gtest/gtest.h>

namespace vemro::virt {
namespace {

// Start x equals the push number, so comparing segments also checks their indices.
TraceSegment segment(double x) { return {{x, 0, 0}, {x + 1, 0, 0}, 0, TraceKind::Feed}; }

TEST(TraceRing, KeepsTheLatestSegmentsWithTheirIndices) {
  TraceRing ring(4);
  EXPECT_EQ(ring.since(0).segments.size(), 0u);
  for (int i = 0; i < 3; ++i) ring.push(segment(i));
  TraceSlice all = ring.since(0);
  EXPECT_FALSE(all.trimmed);
  EXPECT_EQ(all.first_index, 0u);
  ASSERT_EQ(all.segments.size(), 3u);

  // Ten pushes into four places leave indices 6 to 9, so the base is 10 - 4.
  for (int i = 3; i < 10; ++i) ring.push(segment(i));
  EXPECT_EQ(ring.size(), 4u);
  EXPECT_EQ(ring.base_index(), 6u);
  EXPECT_EQ(ring.end_index(), 10u);
  EXPECT_EQ(ring.back(), segment(9));

  TraceSlice late = ring.since(2);  // its start was trimmed away
  EXPECT_TRUE(late.trimmed);
  EXPECT_EQ(late.first_index, 6u);
  ASSERT_EQ(late.segments.size(), 4u);
  EXPECT_EQ(late.segments.front(), segment(6));
  EXPECT_EQ(late.segments.back(), segment(9));

  TraceSlice tail = ring.since(8);
  EXPECT_FALSE(tail.trimmed);
  ASSERT_EQ(tail.segments.size(), 2u);
  EXPECT_EQ(tail.segments[0], segment(8));
  // A start past the end is pulled back to it: 12 becomes 10.
  TraceSlice none = ring.since(12);
  EXPECT_EQ(none.first_index, 10u);
  EXPECT_TRUE(none.segments.empty());
}

}  // namespace
}  // namespace vemro::virt
