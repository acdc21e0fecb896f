#include "platform/memory.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace vemro::platform {
namespace {

// A large block starts on a large page, so that all of it can be backed by
// them; a small one is a plain allocation. Both hold what is written.
TEST(Memory, LargeBlocksStartOnALargePage) {
  for (const std::size_t size : {std::size_t{100}, std::size_t{20} << 20}) {
    char* const block = static_cast<char*>(allocate_large(size));
    std::memset(block, 0x5A, size);
    EXPECT_EQ(block[0], 0x5A);
    EXPECT_EQ(block[size - 1], 0x5A);
    if (size > (std::size_t{8} << 20)) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % (std::size_t{2} << 20), 0u);
    }
    release_large(block, size);
  }
  std::vector<std::uint32_t, LargeBufferAllocator<std::uint32_t>> table;
  table.resize(std::size_t{4} << 20);
  table.back() = 7;
  table.resize(2);
  table[1] = 3;
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(table[1], 3u);
}

}  // namespace
}  // namespace vemro::platform
