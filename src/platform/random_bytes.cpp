/*
 * Fills a buffer through getrandom, asking again for the rest when a call is interrupted or
 * returns fewer bytes than requested.
 */
#include "platform/random_bytes.hpp"

#include <sys/random.h>

#include <cerrno>

namespace vemro::platform {

IoResult<void> random_bytes(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const ssize_t got = ::getrandom(out.data(), out.size(), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_from_errno(errno));
    }
    out = out.subspan(static_cast<std::size_t>(got));
  }
  return {};
}

}  // namespace vemro::platform
