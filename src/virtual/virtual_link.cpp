#include "virtual/virtual_link.hpp"

#include <algorithm>
#include <limits>
#include <thread>
#include <utility>

namespace vemro::virt {

VirtualLink VirtualLink::open(std::shared_ptr<VirtualMachine> machine, Clock::time_point now) {
  machine->link_opened();
  return VirtualLink(std::move(machine), now);
}

platform::IoResult<std::size_t> VirtualLink::read(std::span<char> buffer) {
  if (has_pending()) return hand_out(buffer);
  // Before the lock: the pause must not hold off the threads that read
  // the trace.
  std::this_thread::sleep_for(kReadPause);
  return read_at(buffer, Clock::now());
}

std::size_t VirtualLink::read_at(std::span<char> buffer, Clock::time_point now) {
  if (has_pending()) return hand_out(buffer);
  const auto elapsed = std::max(now - last_advance_, Clock::duration::zero());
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

std::size_t VirtualLink::hand_out(std::span<char> buffer) {
  const std::size_t count = std::min(buffer.size(), pending_output_.size() - handed_out_);
  std::copy_n(pending_output_.data() + handed_out_, count, buffer.data());
  handed_out_ += count;
  return count;
}

}  // namespace vemro::virt
