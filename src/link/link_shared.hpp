#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "link/link_status.hpp"
#include "link/session_bell.hpp"

namespace vemro::link {

// What a link shares with its session thread. The emergency stop, the jog
// heartbeat and the open flag are atomics, so that none of them ever waits
// for a lock or for the request queue; the published state is under its own
// mutex, taken by nobody while holding another lock of the link.
class LinkShared {
 public:
  using Clock = std::chrono::steady_clock;

  LinkShared() : start_(Clock::now()) {}
  LinkShared(const LinkShared&) = delete;
  LinkShared& operator=(const LinkShared&) = delete;

  // Whole milliseconds since the link started (0 if the clock reads earlier).
  std::uint64_t now_ms() const;

  std::atomic<std::uint64_t> stop_count{0};
  std::atomic<std::uint64_t> jog_heartbeat_ms{0};
  // From just before the session thread starts until it ends.
  std::atomic<bool> open{false};
  // Rung after a call is queued, a STOP counted or a close asked.
  SessionBell bell;
  // How many times the session has published its state, counted once the
  // state is on the board: a copy taken after reading n is at least the
  // n-th publication.
  std::atomic<std::uint64_t> publications{0};
  // The count when the session last answered a call it ran, set before the
  // answer: the state it had published then shows what the call did.
  std::atomic<std::uint64_t> answered_publication{0};

  // Runs `f` on the status board under the status mutex.
  template <class F>
  decltype(auto) with_status(F&& f) {
    std::lock_guard lock(status_mutex_);
    return f(status_);
  }

 private:
  const Clock::time_point start_;
  std::mutex status_mutex_;
  StatusBoard status_;
};

}  // namespace vemro::link
