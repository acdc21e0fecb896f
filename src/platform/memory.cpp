#include "platform/memory.hpp"

#include <cstdint>

#include <sys/mman.h>

namespace vemro::platform {

void advise_large_pages(char* data, std::size_t size) {
  constexpr std::uintptr_t kLarge = std::uintptr_t{2} << 20;
  if (size < 4 * kLarge) return;
  const auto first = (reinterpret_cast<std::uintptr_t>(data) + kLarge - 1) & ~(kLarge - 1);
  const auto last = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kLarge - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace vemro::platform
