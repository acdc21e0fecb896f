/*
 * Checks the speed a motion block runs at under overrides and axis rates, and the removal of jogs
 * from a planner queue. Feeds enter in mm/min; rates and results are in mm/s.
 */
#include "virtual/motion_block.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace vemro::virt {
namespace {

TEST(MotionBlock, NominalSpeedsAndOverrides) {
  Vec3 rates = {1500.0 / 60, 1500.0 / 60, 1500.0 / 60};
  MotionBlock feed = MotionBlock::make({0, 0, 0}, {10, 0, 0}, 600, BlockKind::Feed);
  MotionBlock jog = MotionBlock::make({0, 0, 0}, {10, 0, 0}, 600, BlockKind::Jog);
  MotionBlock rapid = MotionBlock::make({0, 0, 0}, {10, 0, 0}, 0, BlockKind::Rapid);
  MotionBlock diagonal = MotionBlock::make({0, 0, 0}, {10, 10, 0}, 0, BlockKind::Rapid);
  // 600 mm/min is 10 mm/s; the first percentage, 200, doubles it to 20, still under the 25 mm/s
  // axis rate.
  EXPECT_DOUBLE_EQ(cnc::block_feed(200, 100, rates, feed), 20);
  EXPECT_DOUBLE_EQ(cnc::block_feed(200, 100, {10, 10, 10}, feed), 10);  // capped by the axis rate
  EXPECT_DOUBLE_EQ(cnc::block_feed(200, 100, rates, jog), 10);          // jogs ignore the override
  // A rapid takes the second percentage: 50 % of 25 mm/s.
  EXPECT_DOUBLE_EQ(cnc::block_feed(100, 50, rates, rapid), 12.5);
  // Each axis carries 1/sqrt(2) of the path speed, so both reach their 25 mm/s at about 35.36
  // along the path.
  EXPECT_DOUBLE_EQ(cnc::block_feed(100, 100, rates, diagonal), 25 * std::sqrt(2.0));
  EXPECT_DOUBLE_EQ(cnc::block_feed(100, 100, rates, MotionBlock::make({0, 0, 0}, {1, 0, 0}, 0, BlockKind::Feed)),
                   0.1);  // never below 0.1 mm/s
}

TEST(MotionBlock, DropJogBlocksKeepsTheOthersInOrder) {
  Planner planner;
  planner.push_back(MotionBlock::make({0, 0, 0}, {1, 0, 0}, 100, BlockKind::Jog));
  planner.push_back(MotionBlock::make({1, 0, 0}, {2, 0, 0}, 100, BlockKind::Feed));
  planner.push_back(MotionBlock::make({2, 0, 0}, {3, 0, 0}, 100, BlockKind::Jog));
  planner.push_back(MotionBlock::make({3, 0, 0}, {4, 0, 0}, 0, BlockKind::Rapid));
  cnc::drop_jog_blocks(planner);
  // Must be an ASSERT: a shorter queue would make the indexing below run past its end.
  ASSERT_EQ(planner.size(), 2u);
  EXPECT_EQ(planner[0].kind, BlockKind::Feed);
  EXPECT_EQ(planner[1].kind, BlockKind::Rapid);
}

}  // namespace
}  // namespace vemro::virt
