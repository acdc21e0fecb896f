#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vemro::link {

// What wakes a session thread that waits longer than a transport's short
// wait (its simulated controller at rest, nothing of its own due): every
// thread that hands the session work rings it: a call, a STOP, a close.
class SessionBell {
 public:
  using Clock = std::chrono::steady_clock;

  // How many times it rang so far.
  std::uint64_t rings() const;
  void ring();
  // Waits until it has rung more than `seen` times, or until `until`.
  void wait(std::uint64_t seen, Clock::time_point until) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable rung_;
  std::uint64_t rings_ = 0;  // under mutex_
};

}  // namespace vemro::link
