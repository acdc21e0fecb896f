/*
 * Gets aligned blocks from mmap by mapping too much and unmapping the excess, so that one munmap
 * later releases a block.
 */
#include "platform/large_page_block.hpp"

#include <cstdint>

#include <sys/mman.h>

namespace vemro::platform {

void* allocate_large_page_block(bool large_pages) {
  // Twice the size, so that an aligned block lies inside; the rest goes back.
  const std::size_t mapped = 2 * kLargePageBlock;
  void* area = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(area);
  // With start at 3 MiB, block is at 4 MiB, and the ranges 3 to 4 and 6 to 7 MiB go back.
  const auto block = large_page_boundary(start);
  if (block > start) munmap(area, block - start);
  if (const auto end = start + mapped; end > block + kLargePageBlock) {
    munmap(reinterpret_cast<void*>(block + kLargePageBlock), end - block - kLargePageBlock);
  }
  // Only advice: when it is refused, the block still works with small pages.
  if (large_pages) madvise(reinterpret_cast<void*>(block), kLargePageBlock, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(block);
}

void release_large_page_block(void* block) {
  if (block != nullptr) munmap(block, kLargePageBlock);
}

}  // namespace vemro::platform
