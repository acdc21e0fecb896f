/*
 * Checks that a block is aligned to its own size, zeroed and writable to its last byte, whether or
 * not large pages are asked for.
 */
#include "platform/large_page_block.hpp"

#include <algorithm>
#include <cstdint>

#include <gtest/gtest.h>

namespace vemro::platform {
namespace {

TEST(LargePageBlock, AlignedZeroedAndWritableInBothKinds) {
  for (const bool large : {false, true}) {
    auto* block = static_cast<unsigned char*>(allocate_large_page_block(large));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % kLargePageBlock, 0u);
    EXPECT_TRUE(std::all_of(block, block + kLargePageBlock, [](unsigned char b) { return b == 0; }));
    block[0] = 1;
    block[kLargePageBlock - 1] = 2;
    EXPECT_EQ(block[0] + block[kLargePageBlock - 1], 3);
    release_large_page_block(block);
  }
  // Releasing a null pointer has to be harmless, as with free.
  release_large_page_block(nullptr);
}

}  // namespace
}  // namespace vemro::platform
