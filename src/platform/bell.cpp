#include "platform/bell.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "platform/tcp_os.hpp"

namespace vemro::platform {

// A semaphore counter: each read takes one ring.
Bell::Bell() : fd_(::eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC)) {}

Bell::~Bell() { os::close_fd(fd_); }

void Bell::ring() {
  const std::uint64_t one = 1;
  // A full counter has rings enough to wake every waiter: nothing to do.
  [[maybe_unused]] const auto written = ::write(fd_, &one, sizeof one);
}

bool Bell::hear() const {
  std::uint64_t one = 0;
  return ::read(fd_, &one, sizeof one) == static_cast<ssize_t>(sizeof one);
}

}  // namespace vemro::platform
