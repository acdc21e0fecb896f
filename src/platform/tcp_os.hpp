#pragma once

// The system's side of the socket files; included only by .cpp files of
// this folder.

#include <sys/socket.h>

#include <chrono>
#include <cstdint>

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

// Switches O_NONBLOCK on and close-on-exec on.
IoResult<void> make_nonblocking(int fd);

// Makes writing to a closed peer fail with EPIPE instead of raising
// SIGPIPE, where the system offers it per socket (elsewhere every send
// passes MSG_NOSIGNAL).
void suppress_sigpipe(int fd);

// Closes a descriptor, ignoring interruptions.
void close_fd(int fd);

}  // namespace vemro::platform::os
