/*
 * Holds the socket helpers that the listener and the serial port build on: address conversion,
 * waits bounded by a deadline, and descriptor set-up and closing. Callers compute one deadline
 * with deadline_after and pass it to each wait_until of an operation, so that retries share a
 * single time limit.
 */
#include "platform/tcp_os.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace vemro::platform::os {

socklen_t to_sockaddr(const SocketAddress& address, sockaddr_storage& out) {
  out = {};
  if (address.family == SocketAddress::Family::V4) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(address.port);
    // The address bytes are already in network order and are copied as they are; only the port is
    // converted, so 8080 (0x1F90) is stored as the bytes 1F 90.
    std::memcpy(&v4->sin_addr, address.bytes.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(address.port);
  v6->sin6_scope_id = address.scope_id;
  std::memcpy(&v6->sin6_addr, address.bytes.data(), 16);
  return sizeof(sockaddr_in6);
}

SocketAddress from_sockaddr(const sockaddr_storage& storage) {
  SocketAddress address;
  if (storage.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
    address.family = SocketAddress::Family::V4;
    address.port = ntohs(v4->sin_port);
    std::memcpy(address.bytes.data(), &v4->sin_addr, 4);
  } else {
    // Any family other than AF_INET is read as IPv6, so the storage must hold one of the two.
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    address.family = SocketAddress::Family::V6;
    address.port = ntohs(v6->sin6_port);
    address.scope_id = v6->sin6_scope_id;
    std::memcpy(address.bytes.data(), &v6->sin6_addr, 16);
  }
  return address;
}

IoResult<SocketAddress> socket_address(int fd, bool peer) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  auto* raw = reinterpret_cast<sockaddr*>(&storage);
  if ((peer ? ::getpeername(fd, raw, &length) : ::getsockname(fd, raw, &length)) < 0) {
    return std::unexpected(io_error_from_errno(errno));
  }
  return from_sockaddr(storage);
}

Clock::time_point deadline_after(std::uint32_t timeout_ms) {
  return Clock::now() + std::chrono::milliseconds(timeout_ms);
}

IoResult<bool> wait_until(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Rounded up: 0.3 ms left cut down to 0 would make poll return at once, over and over, until
    // the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A deadline already passed still gets one look, so that a time-out of
    // zero means "only if ready now", never "wait forever".
    const int wait_ms = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
    pollfd entry{fd, events, 0};
    const int rc = ::poll(&entry, 1, wait_ms);
    // poll also reports errors and hang-ups that were not asked for, so true means that the next
    // call on the descriptor will not block, not that it will succeed.
    if (rc > 0) return true;
    if (rc == 0) {
      // With 3,000,000,000 ms asked for, the first poll ends after 2,147,483,647 ms and a second
      // one waits for the remaining 852,516,353.
      if (Clock::now() >= deadline) return false;
      continue;  // a wait longer than poll can take in one go
    }
    if (errno == EINTR) continue;
    return std::unexpected(io_error_from_errno(errno));
  }
}

IoResult<void> make_nonblocking(int fd) {
  // The present status flags are read first so that adding O_NONBLOCK keeps the others.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return std::unexpected(io_error_from_errno(errno));
  }
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) return std::unexpected(io_error_from_errno(errno));
  return {};
}

void suppress_sigpipe([[maybe_unused]] int fd) {
#ifdef SO_NOSIGPIPE
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
}

// A negative number stands for no descriptor, which lets owners that are empty or moved from call
// this without a check.
void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace vemro::platform::os
