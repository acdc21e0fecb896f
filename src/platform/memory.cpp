#include "platform/memory.hpp"

#include <cstdint>
#include <cstring>
#include <new>

#include <sys/mman.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "platform/large_page_block.hpp"

namespace vemro::platform {

namespace {

constexpr std::size_t kLargePage = kLargePageBlock;
// Below this a block gains little from large pages and would waste most of
// one on alignment.
constexpr std::size_t kLargeBlock = 4 * kLargePage;

}  // namespace

void give_back_large_blocks(std::size_t bytes) {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes));
#else
  (void)bytes;
#endif
}

void return_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void advise_large_pages(char* data, std::size_t size) {
  if (size < kLargeBlock) return;
  const auto first = large_page_boundary(reinterpret_cast<std::uintptr_t>(data));
  const auto last = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kLargePage - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// A large block comes from operator new with a page of slack, so that the
// allocation counters of the program still see it; the address of that
// allocation is kept just before the aligned block. Only the pages written
// become resident: the slack costs address space, not memory.
void* allocate_large(std::size_t bytes) {
  if (bytes < kLargeBlock) return ::operator new(bytes);
  if (bytes > SIZE_MAX - kLargePage - sizeof(void*)) throw std::bad_alloc();
  void* const raw = ::operator new(bytes + kLargePage + sizeof(void*));
  const auto aligned = large_page_boundary(reinterpret_cast<std::uintptr_t>(raw) + sizeof(void*));
  char* const block = reinterpret_cast<char*>(aligned);
  std::memcpy(block - sizeof(void*), &raw, sizeof(void*));
  advise_large_pages(block, bytes);
  return block;
}

void release_large(void* block, std::size_t bytes) noexcept {
  if (block == nullptr) return;
  if (bytes < kLargeBlock) {
    ::operator delete(block);
    return;
  }
  void* raw = nullptr;
  std::memcpy(&raw, static_cast<char*>(block) - sizeof(void*), sizeof(void*));
  ::operator delete(raw);
}

}  // namespace vemro::platform
