#include "platform/tcp_listener.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "platform/tcp_os.hpp"

namespace vemro::platform {

TcpListener::~TcpListener() { os::close_fd(std::exchange(fd_, -1)); }

TcpListener::TcpListener(TcpListener&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
  if (this != &other) {
    os::close_fd(std::exchange(fd_, -1));
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

IoResult<TcpListener> TcpListener::bind(const SocketAddress& address) {
  sockaddr_storage storage{};
  const socklen_t length = os::to_sockaddr(address, storage);
  TcpListener listener;
  listener.fd_ = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (listener.fd_ < 0) return std::unexpected(io_error_from_errno(errno));
  const int on = 1;
  ::setsockopt(listener.fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(listener.fd_, reinterpret_cast<const sockaddr*>(&storage), length) < 0 ||
      ::listen(listener.fd_, SOMAXCONN) < 0) {
    return std::unexpected(io_error_from_errno(errno));
  }
  return listener;
}

IoResult<SocketAddress> TcpListener::local_address() const { return os::socket_address(fd_, false); }

namespace {

// The descriptor of a pending connection, with its peer in `storage`; -1
// when none is pending.
IoResult<int> take_pending(int listener, sockaddr_storage& storage) {
  for (;;) {
    socklen_t length = sizeof storage;
    const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&storage), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      os::suppress_sigpipe(fd);
      return fd;
    }
    // A connection that went away before it was taken is no failure of
    // the listener: look for the next one.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(io_error_from_errno(errno));
    return -1;
  }
}

}  // namespace

IoResult<Accepted> TcpListener::accept(std::uint32_t timeout_ms) {
  if (!is_open()) return std::unexpected(io_error_from_errno(EBADF));
  const auto deadline = os::deadline_after(timeout_ms);
  for (;;) {
    sockaddr_storage storage{};
    const auto fd = take_pending(fd_, storage);
    if (!fd) return std::unexpected(fd.error());
    if (*fd >= 0) return Accepted{TcpStream(*fd), os::from_sockaddr(storage)};
    const auto ready = os::wait_until(fd_, POLLIN, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(io_error_from_errno(EWOULDBLOCK));
  }
}

IoResult<Accepted> TcpListener::accept(const WakeSignal& wake) {
  if (!is_open()) return std::unexpected(io_error_from_errno(EBADF));
  for (;;) {
    sockaddr_storage storage{};
    const auto fd = take_pending(fd_, storage);
    if (!fd) return std::unexpected(fd.error());
    if (*fd >= 0) return Accepted{TcpStream(*fd), os::from_sockaddr(storage)};
    pollfd entries[2] = {{fd_, POLLIN, 0}, {wake.fd_, POLLIN, 0}};
    if (::poll(entries, 2, -1) < 0 && errno != EINTR) return std::unexpected(io_error_from_errno(errno));
    if (entries[1].revents != 0) return std::unexpected(io_error_from_errno(EWOULDBLOCK));
  }
}

}  // namespace vemro::platform
