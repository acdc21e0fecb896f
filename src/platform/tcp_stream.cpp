/*
 * Opens, uses and closes a non-blocking TCP socket while giving callers bounded waits. connect()
 * hands the new descriptor to a stream at once, so the destructor closes it whichever later step
 * fails. read() and write() each wrap one system call and leave retries, waiting and the time-out
 * to os::transfer_within, and both write_all() forms are built on write(). Ownership rests in fd_
 * alone: -1 means no socket, and moving from or closing a stream puts -1 back.
 */
#include "platform/tcp_stream.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

#include "platform/tcp_os.hpp"

namespace vemro::platform {

namespace {

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // SO_NOSIGPIPE is set on the socket instead
#endif

// Must run straight after the failed call, since a later call may overwrite errno.
IoError last_error() { return io_error_from_errno(errno); }

// One system call moves at most this much, so that counts fit every type.
std::size_t capped(std::size_t size) { return std::min<std::size_t>(size, INT_MAX); }

}  // namespace

TcpStream::~TcpStream() { close(); }

TcpStream::TcpStream(TcpStream&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      read_timeout_ms_(other.read_timeout_ms_),
      write_timeout_ms_(other.write_timeout_ms_) {}

// Closes its own socket before taking the other's, or that descriptor would leak. Without the
// self-check, assigning a stream to itself would close the live connection.
TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    read_timeout_ms_ = other.read_timeout_ms_;
    write_timeout_ms_ = other.write_timeout_ms_;
  }
  return *this;
}

// fd_ is reset first, so a second close() cannot hit a number the system has since given to
// something else.
void TcpStream::close() { os::close_fd(std::exchange(fd_, -1)); }

IoResult<TcpStream> TcpStream::connect(const SocketAddress& address, std::uint32_t timeout_ms,
                                       const std::optional<SocketAddress>& from) {
  if (timeout_ms == 0) {
    return std::unexpected(IoError{IoKind::InvalidInput, "a connect time-out of zero cannot connect"});
  }
  sockaddr_storage storage{};
  const socklen_t length = os::to_sockaddr(address, storage);
  const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return std::unexpected(last_error());
  TcpStream stream(fd);  // closes the socket on every failure below
  os::suppress_sigpipe(fd);
  if (from) {
    sockaddr_storage local{};
    const socklen_t local_length = os::to_sockaddr(*from, local);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), local_length) != 0) return std::unexpected(last_error());
  }

  const auto deadline = os::deadline_after(timeout_ms);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&storage), length) == 0) return stream;
  // An interrupted connect goes on in the background just like one in progress, so both are waited
  // for rather than called again.
  if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(last_error());
  const auto ready = os::wait_until(fd, POLLOUT, deadline);
  if (!ready) return std::unexpected(ready.error());
  if (!*ready) return std::unexpected(io_error_from_errno(ETIMEDOUT));
  // Being writable only says that the attempt has ended. A refused connection gets here too, and
  // SO_ERROR holds the outcome: 0 for connected, otherwise an errno value.
  int error = 0;
  socklen_t error_length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_length) < 0) {
    return std::unexpected(last_error());
  }
  if (error != 0) return std::unexpected(io_error_from_errno(error));
  return stream;
}

IoResult<std::size_t> TcpStream::read(std::span<std::uint8_t> buffer) {
  if (!is_open()) return std::unexpected(io_error_from_errno(ENOTCONN));
  // Returns before any system call. A caller that takes 0 for the end of the stream must therefore
  // pass a buffer with room.
  if (buffer.empty()) return 0;
  return os::transfer_within(fd_, POLLIN, read_timeout_ms_,
                         [&] { return ::recv(fd_, buffer.data(), capped(buffer.size()), 0); });
}

IoResult<std::size_t> TcpStream::write(std::span<const std::uint8_t> bytes) {
  if (!is_open()) return std::unexpected(io_error_from_errno(ENOTCONN));
  if (bytes.empty()) return 0;
  return os::transfer_within(fd_, POLLOUT, write_timeout_ms_,
                         [&] { return ::send(fd_, bytes.data(), capped(bytes.size()), kSendFlags); });
}

// Each round gets the full write time-out, so the whole may last longer than one time-out. On
// failure, bytes already taken are not called back and their number is not reported.
IoResult<void> TcpStream::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const auto written = write(bytes);
    if (!written) return std::unexpected(written.error());
    if (*written == 0) return std::unexpected(IoError{IoKind::WriteZero, "the connection accepted no byte"});
    bytes = bytes.subspan(*written);
  }
  return {};
}

IoResult<void> TcpStream::write_all(std::string_view bytes) {
  return write_all(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

IoResult<void> TcpStream::set_nodelay(bool on) {
  const int value = on ? 1 : 0;
  if (::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) < 0) {
    return std::unexpected(last_error());
  }
  return {};
}

IoResult<void> TcpStream::set_send_buffer(std::uint32_t bytes) {
  // Clamped before the cast, since a larger value would not fit an int.
  const int value = static_cast<int>(std::min<std::uint32_t>(bytes, INT_MAX));
  if (::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &value, sizeof value) < 0) return std::unexpected(last_error());
  return {};
}

IoResult<SocketAddress> TcpStream::peer_address() const { return os::socket_address(fd_, true); }

IoResult<SocketAddress> TcpStream::local_address() const { return os::socket_address(fd_, false); }

IoResult<void> TcpStream::reset_on_close() {
  const linger at_once{1, 0};
  if (::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once) < 0) return std::unexpected(last_error());
  return {};
}

IoResult<void> TcpStream::shutdown_write() {
  if (::shutdown(fd_, SHUT_WR) < 0) return std::unexpected(last_error());
  return {};
}

bool TcpStream::is_gone() const {
  if (fd_ < 0) return true;
  // No events are asked for because poll reports POLLERR and POLLHUP regardless. The zero time-out
  // makes this a check without a wait.
  pollfd watched{fd_, 0, 0};
  if (::poll(&watched, 1, 0) < 0) return false;
  return (watched.revents & (POLLERR | POLLHUP)) != 0;
}

}  // namespace vemro::platform
