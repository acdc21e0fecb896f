/*
 * Turns real time into simulated time for one reader. A read hands out leftover output first; only
 * when none is left does it pause, advance the machine and keep the new output for itself and the
 * reads after it. The pause follows the last quiet_until() call and the machine's own quiet time.
 */
#include "virtual/virtual_link.hpp"

#include <algorithm>
#include <limits>
#include <cmath>
#include <thread>
#include <utility>

namespace vemro::virt {

VirtualLink VirtualLink::open(std::shared_ptr<VirtualMachine> machine, Clock::time_point now) {
  machine->link_opened();
  return VirtualLink(std::move(machine), now);
}

platform::IoResult<std::size_t> VirtualLink::read(std::span<char> buffer) {
  if (has_pending()) return hand_out(buffer);
  // Taken out so that it serves one pause; a read that only hands out leftovers leaves it set. The
  // bell is not owned and must outlive that pause.
  const std::optional<Quiet> quiet = std::exchange(quiet_, std::nullopt);
  // Outside the lock: the pause must not hold off the threads that read
  // the trace.
  const Clock::time_point now = Clock::now();
  const Clock::time_point wake_at = now + pause(quiet, now);
  if (quiet) {
    quiet->bell->wait(quiet->seen, wake_at);
  } else {
    std::this_thread::sleep_until(wake_at);
  }
  return read_at(buffer, Clock::now());
}

void VirtualLink::quiet_until(Clock::time_point until, const link::SessionBell& bell, std::uint64_t seen) {
  quiet_ = Quiet{until, &bell, seen};
}

VirtualLink::Clock::duration VirtualLink::pause(const std::optional<Quiet>& quiet, Clock::time_point now) const {
  if (!quiet || quiet->until - now <= kReadPause) return kReadPause;
  // The controller's quiet time in real time; with the factor 0 every read
  // runs the simulation to rest, so only a controller at rest is quiet.
  const double quiet_ms = machine_->quiet_ms();
  const double factor = machine_->speed_factor();
  // At factor 10, 5000 quiet simulated ms last 500 real ms.
  const double real_ms = factor > 0 ? quiet_ms / factor : (std::isinf(quiet_ms) ? quiet_ms : 0);
  const Clock::duration session_wait = quiet->until - now;
  // Compared as doubles first, since an infinite time must never reach the cast below.
  if (real_ms >= std::chrono::duration<double, std::milli>(session_wait).count()) return session_wait;
  return std::max(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(real_ms)),
                  Clock::duration(kReadPause));
}

std::size_t VirtualLink::read_at(std::span<char> buffer, Clock::time_point now) {
  if (has_pending()) return hand_out(buffer);
  const auto elapsed = std::max(now - last_advance_, Clock::duration::zero());
  // Moved on before advancing, so time slept in the pause is simulated once: 12 ms at factor 10
  // give 120.
  last_advance_ = now;
  const double factor = machine_->speed_factor();
  const double simulated_ms = factor > 0 ? std::chrono::duration<double, std::milli>(elapsed).count() * factor
                                         : std::numeric_limits<double>::infinity();
  pending_output_ = machine_->advance(simulated_ms);
  handed_out_ = 0;
  return hand_out(buffer);
}

platform::IoResult<void> VirtualLink::write_all(std::string_view bytes) {
  machine_->input(bytes);
  return {};
}

// Ten pending bytes and a 4-byte buffer give 4, 4, then 2.
std::size_t VirtualLink::hand_out(std::span<char> buffer) {
  const std::size_t count = std::min(buffer.size(), pending_output_.size() - handed_out_);
  std::copy_n(pending_output_.data() + handed_out_, count, buffer.data());
  handed_out_ += count;
  return count;
}

}  // namespace vemro::virt
