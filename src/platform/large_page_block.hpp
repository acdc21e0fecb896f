#pragma once

#include <cstddef>
#include <cstdint>

namespace vemro::platform {

// The size of a large page, and of the blocks below.
inline constexpr std::size_t kLargePageBlock = std::size_t{2} << 20;

// The first address at or after `address` on a large page's boundary.
constexpr std::uintptr_t large_page_boundary(std::uintptr_t address) {
  return (address + kLargePageBlock - 1) & ~(std::uintptr_t{kLargePageBlock} - 1);
}

// A zero-filled block of kLargePageBlock bytes, aligned on its size; null
// when the system has no memory left. With `large_pages` it is backed by a
// large page where the system gives them on request: a store that grows to
// tens of megabytes then takes one page fault where 4 KiB pages would take
// 512. Without, its small pages are only taken as they are first touched,
// which suits a store that may stay small.
void* allocate_large_page_block(bool large_pages);
// Gives back a block from allocate_large_page_block.
void release_large_page_block(void* block);

}  // namespace vemro::platform
