#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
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
//
// Before it advances, a read pauses: a short pause while the controller is
// busy, which paces the session as a serial line's read wait does; while
// the controller will do nothing of its own for longer (at rest, or in a
// dwell), as long as that lasts or until the session's next timer, so that
// an idle hub sleeps. Work handed to the session (a call, a STOP) ends
// either pause at once.
class VirtualLink final : public link::Transport {
 public:
  using Clock = std::chrono::steady_clock;

  // The shortest pause of a read that advances: what paces the session's
  // loop while the controller is busy.
  static constexpr auto kReadPause = std::chrono::milliseconds(2);

  static VirtualLink open(std::shared_ptr<VirtualMachine> machine, Clock::time_point now = Clock::now());

  platform::IoResult<std::size_t> read(std::span<char> buffer) override;
  // Never advances time: the answer comes with a later read.
  platform::IoResult<void> write_all(std::string_view bytes) override;
  // Holds for the next read only.
  void quiet_until(Clock::time_point until, const link::SessionBell& bell, std::uint64_t seen) override;

  // A read at the instant `now`, without the pause.
  std::size_t read_at(std::span<char> buffer, Clock::time_point now);

 private:
  VirtualLink(std::shared_ptr<VirtualMachine> machine, Clock::time_point now)
      : machine_(std::move(machine)), last_advance_(now) {}

  // The session's word for the next read.
  struct Quiet {
    Clock::time_point until;
    const link::SessionBell* bell = nullptr;
    std::uint64_t seen = 0;
  };

  bool has_pending() const { return handed_out_ < pending_output_.size(); }
  // How long the next read pauses before it advances.
  Clock::duration pause(const std::optional<Quiet>& quiet, Clock::time_point now) const;
  std::size_t hand_out(std::span<char> buffer);

  std::shared_ptr<VirtualMachine> machine_;
  std::string pending_output_;
  std::size_t handed_out_ = 0;  // bytes of pending_output_ already read
  Clock::time_point last_advance_;
  std::optional<Quiet> quiet_;
};

}  // namespace vemro::virt
