#include "platform/wake_signal.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "platform/tcp_os.hpp"

namespace vemro::platform {

WakeSignal::WakeSignal() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WakeSignal::~WakeSignal() { os::close_fd(fd_); }

void WakeSignal::raise() {
  const std::uint64_t one = 1;
  // A full counter already wakes the waiter: nothing to do on failure.
  [[maybe_unused]] const auto written = ::write(fd_, &one, sizeof one);
}

}  // namespace vemro::platform
