#pragma once

#include <cstddef>
#include <new>
#include <type_traits>

namespace vemro::platform {

// Asks the system to back a large buffer (a G-code job of many megabytes)
// with large pages where it offers them on request: in 4 KiB pages the
// first-touch faults cost more than filling the buffer. Small buffers and
// systems without the feature are left as they are.
void advise_large_pages(char* data, std::size_t size);

// Makes the process's allocator take every block of `bytes` or more from
// the system on its own and give it back when it is freed. Threads that
// each allocate and free blocks of megabytes (request bodies, job texts)
// would otherwise leave them in the allocator's per-thread pools, which
// keep them and fragment: the memory of a long-lived server then grows
// with the number of its threads. Also ends the allocator's own raising of
// that bound after a large block is freed. Where the allocator has no such
// setting, nothing changes.
void give_back_large_blocks(std::size_t bytes);

// Gives the system back what the allocator keeps free in its pools: after
// many small blocks were freed at once (the heads of thousands of closed
// connections), they would otherwise stay counted as the process's memory.
// Where the allocator offers no such call, nothing happens.
void return_free_memory();

// A block for a buffer of many megabytes that is filled once: aligned on a
// large page and advised as above, so that it is backed by whole large pages
// from its first byte. A smaller request is a plain allocation. Throws
// std::bad_alloc as operator new does; `release_large` takes the size that
// was asked.
void* allocate_large(std::size_t bytes);
void release_large(void* block, std::size_t bytes) noexcept;

// For a vector that holds such a buffer of plain values, filled by its
// owner: `resize` leaves the new values unset (a value-initialising resize
// would write every page once more before the owner does).
template <class T>
struct LargeBufferAllocator {
  static_assert(std::is_trivial_v<T>);
  using value_type = T;

  LargeBufferAllocator() = default;
  template <class U>
  LargeBufferAllocator(const LargeBufferAllocator<U>&) noexcept {}

  T* allocate(std::size_t count) { return static_cast<T*>(allocate_large(count * sizeof(T))); }
  void deallocate(T* block, std::size_t count) noexcept { release_large(block, count * sizeof(T)); }

  template <class U>
  void construct(U* at) noexcept {
    ::new (static_cast<void*>(at)) U;
  }

  template <class U>
  bool operator==(const LargeBufferAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace vemro::platform
