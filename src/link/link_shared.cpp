/*
 * Gives the link a millisecond clock that starts when its LinkShared is constructed.
 */
#include "link/link_shared.hpp"

namespace vemro::link {

std::uint64_t LinkShared::now_ms() const {
  const auto elapsed = Clock::now() - start_;
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace vemro::link
