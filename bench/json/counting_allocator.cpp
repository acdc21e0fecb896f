#include "counting_allocator.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void note_allocation(std::size_t size) {
  const std::size_t live = g_live.fetch_add(size) + size;
  std::size_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
}

}  // namespace

namespace vemro::bench {

std::size_t live_heap_bytes() { return g_live.load(); }
std::size_t peak_heap_bytes() { return g_peak.load(); }
void reset_peak_heap() { g_peak.store(g_live.load()); }

}  // namespace vemro::bench

// The size is kept in 16 bytes before the block, which keeps the block's
// alignment. Every form that the standard library would otherwise serve
// from malloc directly is replaced, so that no block reaches the wrong
// delete.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  void* p = std::malloc(size + 16);
  if (p == nullptr) return nullptr;
  *static_cast<std::size_t*>(p) = size;
  note_allocation(size);
  return static_cast<char*>(p) + 16;
}

void* operator new(std::size_t size) {
  void* p = operator new(size, std::nothrow);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return operator new(size, std::nothrow); }
void* operator new[](std::size_t size) { return operator new(size); }

void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  char* base = static_cast<char*>(p) - 16;
  g_live.fetch_sub(*reinterpret_cast<std::size_t*>(base));
  std::free(base);
}

void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete(p); }
