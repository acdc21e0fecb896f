/*
 * Counts rings under a mutex, so that a waiter who read the count beforehand cannot miss a ring
 * that comes before it sleeps.
 */
#include "link/session_bell.hpp"

namespace vemro::link {

std::uint64_t SessionBell::rings() const {
  std::lock_guard lock(mutex_);
  return rings_;
}

void SessionBell::ring() {
  {
    std::lock_guard lock(mutex_);
    ++rings_;
  }
  rung_.notify_all();
}

void SessionBell::wait(std::uint64_t seen, Clock::time_point until) const {
  std::unique_lock lock(mutex_);
  rung_.wait_until(lock, until, [&] { return rings_ != seen; });
}

}  // namespace vemro::link
