#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "link/transport.hpp"
#include "platform/io_error.hpp"
#include "virtual/virtual_machine.hpp"

namespace vemro::virt {

// The connection to a virtual machine, owned by one link's session thread.
// Each read that finds nothing waiting lets the real time since the
// previous advance pass in the simulation, scaled by the speed factor, and
// takes all that the controller wrote; reads hand that out in pieces of
// the reader's size without advancing again. Nothing here fails.
class VirtualLink final : public link::Transport {
 public:
  using Clock = std::chrono::steady_clock;

  // The pause of a read that advances: what paces the session's loop.
  static constexpr auto kReadPause = std::chrono::milliseconds(2);

  static VirtualLink open(std::shared_ptr<VirtualMachine> machine, Clock::time_point now = Clock::now());

  platform::IoResult<std::size_t> read(std::span<char> buffer) override;
  // Never advances time: the answer comes with a later read.
  platform::IoResult<void> write_all(std::string_view bytes) override;

  // A read at the instant `now`, without the pause.
  std::size_t read_at(std::span<char> buffer, Clock::time_point now);

 private:
  VirtualLink(std::shared_ptr<VirtualMachine> machine, Clock::time_point now)
      : machine_(std::move(machine)), last_advance_(now) {}

  bool has_pending() const { return handed_out_ < pending_output_.size(); }
  std::size_t hand_out(std::span<char> buffer);

  std::shared_ptr<VirtualMachine> machine_;
  std::string pending_output_;
  std::size_t handed_out_ = 0;  // bytes of pending_output_ already read
  Clock::time_point last_advance_;
};

}  // namespace vemro::virt
