#pragma once

// The system's side of the socket files; included only by .cpp files of
// this folder.

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/io_error.hpp"
#include "platform/resolve.hpp"

namespace vemro::platform::os {

using Clock = std::chrono::steady_clock;

socklen_t to_sockaddr(const SocketAddress& address, sockaddr_storage& out);
SocketAddress from_sockaddr(const sockaddr_storage& storage);

// The socket's own address, or its peer's.
IoResult<SocketAddress> socket_address(int fd, bool peer);

// A deadline that many milliseconds from now (every value is bounded).
Clock::time_point deadline_after(std::uint32_t timeout_ms);

// Waits until the descriptor is ready for `events` (poll flags) or the
// deadline passes; interruptions are waited through. Returns true when
// ready, false on time-out.
IoResult<bool> wait_until(int fd, short events, Clock::time_point deadline);

// The longest pause between two tries of a transfer that the system
// refuses although it says the descriptor is ready.
inline constexpr std::chrono::milliseconds kMostRefusedPause{50};

// Runs a non-blocking transfer (a send or a receive that gives the count
// moved, or -1 with errno) until it moves bytes, at most timeout_ms in all;
// a time-out of zero tries once. Between tries it waits for the descriptor
// to be ready for `events`. The system may say a socket is ready and still
// refuse it (a send while the memory of every connection is short: the
// socket's own buffer has room, the system's has none): each such refusal
// pauses a little longer, up to kMostRefusedPause, and the deadline counts
// throughout, so that no thread spins on a connection that takes nothing.
template <class Transfer>
IoResult<std::size_t> transfer_within(int fd, short events, std::uint32_t timeout_ms, Transfer transfer) {
  const auto deadline = deadline_after(timeout_ms);
  std::chrono::milliseconds pause{1};
  bool said_ready = false;
  for (;;) {
    const auto count = transfer();
    if (count >= 0) return static_cast<std::size_t>(count);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(io_error_from_errno(errno));
    if (Clock::now() >= deadline) return std::unexpected(io_error_from_errno(ETIMEDOUT));
    if (said_ready) {
      std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - Clock::now()));
      pause = std::min(pause * 2, kMostRefusedPause);
    }
    const auto ready = wait_until(fd, events, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(io_error_from_errno(ETIMEDOUT));
    said_ready = true;
  }
}

// Switches O_NONBLOCK on and close-on-exec on.
IoResult<void> make_nonblocking(int fd);

// Makes writing to a closed peer fail with EPIPE instead of raising
// SIGPIPE, where the system offers it per socket (elsewhere every send
// passes MSG_NOSIGNAL).
void suppress_sigpipe(int fd);

// Closes a descriptor, ignoring interruptions.
void close_fd(int fd);

}  // namespace vemro::platform::os
