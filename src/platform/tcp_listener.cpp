/*
 * Takes incoming TCP connections in two ways: a listener that polls its own socket, and a turn
 * that waits in a private epoll queue together with a wake signal and an optional bell. Both end
 * in take_pending, a non-blocking accept4, so being woken is only a hint and the accept decides.
 * Threads can share one listener, each through a turn of its own, which owns just its queue and
 * borrows the listener's descriptor and the bell. A listener is bound before a turn can join it,
 * and a turn must have joined before it waits or rejoins.
 */
#include "platform/tcp_listener.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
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
  // Non-blocking, because take_pending calls accept4 before anything has promised a connection and
  // reads EAGAIN as none pending. From here on the local listener owns the descriptor, so each
  // failing return closes it.
  listener.fd_ = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (listener.fd_ < 0) return std::unexpected(io_error_from_errno(errno));
  // Has to be set before bind to have an effect: connections of an earlier listener that linger in
  // TIME_WAIT would otherwise keep the port busy.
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
    // Reset on each pass, since accept4 overwrites it with the size of the peer's address.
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
  // Fixed once, outside the loop: when another thread takes the connection that ended a poll, the
  // next poll gets just the time that is left. With a time-out of 0 the backlog is looked at,
  // polled once without waiting, and WouldBlock follows if it is still empty.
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

// Shuts the socket down but keeps the descriptor open until the destructor or a move assignment
// closes it. Closing it here would let the system give the same number to another file while other
// threads still wait on it.
void TcpListener::stop_listening() {
  if (is_open()) ::shutdown(fd_, SHUT_RDWR);
}

// Closing the queue also removes its registrations, which takes the thread out of the line. The
// listener's descriptor is borrowed and stays open.
ListenerTurn::~ListenerTurn() { os::close_fd(std::exchange(queue_fd_, -1)); }

ListenerTurn::ListenerTurn(ListenerTurn&& other) noexcept
    : queue_fd_(std::exchange(other.queue_fd_, -1)),
      listener_fd_(std::exchange(other.listener_fd_, -1)),
      bell_(std::exchange(other.bell_, nullptr)) {}

ListenerTurn& ListenerTurn::operator=(ListenerTurn&& other) noexcept {
  if (this != &other) {
    os::close_fd(std::exchange(queue_fd_, -1));
    queue_fd_ = std::exchange(other.queue_fd_, -1);
    listener_fd_ = std::exchange(other.listener_fd_, -1);
    bell_ = std::exchange(other.bell_, nullptr);
  }
  return *this;
}

namespace {

// Tags of the three waits.
constexpr std::uint64_t kListenerTag = 0;
constexpr std::uint64_t kWakeTag = 1;
constexpr std::uint64_t kBellTag = 2;

// Exclusive: a connection, or a ring, wakes one of the threads waiting on
// it, the one that joined the line first.
IoResult<void> add_exclusive(int queue_fd, int fd, std::uint64_t tag) {
  epoll_event event{};
  // epoll accepts EPOLLEXCLUSIVE only when a descriptor is added, not when it is modified, which
  // is why rejoin deletes and adds instead of changing the entry.
  event.events = EPOLLIN | EPOLLEXCLUSIVE;
  event.data.u64 = tag;
  if (::epoll_ctl(queue_fd, EPOLL_CTL_ADD, fd, &event) < 0) {
    return std::unexpected(io_error_from_errno(errno));
  }
  return {};
}

IoResult<void> add_listener(int queue_fd, int listener_fd) { return add_exclusive(queue_fd, listener_fd, kListenerTag); }

}  // namespace

IoResult<ListenerTurn> ListenerTurn::join(const TcpListener& listener, const WakeSignal& wake, const Bell* bell) {
  if (!listener.is_open() || !wake.is_open() || (bell != nullptr && !bell->is_open())) {
    return std::unexpected(io_error_from_errno(EBADF));
  }
  ListenerTurn turn;
  turn.queue_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (turn.queue_fd_ < 0) return std::unexpected(io_error_from_errno(errno));
  turn.listener_fd_ = listener.fd_;
  // Added without EPOLLEXCLUSIVE, unlike the listener and the bell, so that one raise reaches the
  // queue of every turn. wait does not read the signal, so it goes on being reported for as long
  // as it stays raised.
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kWakeTag;
  if (::epoll_ctl(turn.queue_fd_, EPOLL_CTL_ADD, wake.fd_, &event) < 0) {
    return std::unexpected(io_error_from_errno(errno));
  }
  if (auto added = add_listener(turn.queue_fd_, turn.listener_fd_); !added) return std::unexpected(added.error());
  if (bell != nullptr) {
    turn.bell_ = bell;
    if (auto added = add_exclusive(turn.queue_fd_, bell->fd_, kBellTag); !added) {
      return std::unexpected(added.error());
    }
  }
  return turn;
}

// Adding the listener afresh puts this queue behind the others that wait on it. The place in the
// bell's line does not change. If the second step fails, the turn no longer hears of connections.
IoResult<void> ListenerTurn::rejoin() {
  if (::epoll_ctl(queue_fd_, EPOLL_CTL_DEL, listener_fd_, nullptr) < 0) {
    return std::unexpected(io_error_from_errno(errno));
  }
  return add_listener(queue_fd_, listener_fd_);
}

IoResult<Accepted> ListenerTurn::accept(std::optional<std::uint32_t> timeout_ms) {
  auto woken = wait(timeout_ms);
  if (!woken) return std::unexpected(woken.error());
  // Signal, ring and time-out all become the same WouldBlock here; a caller that must tell them
  // apart uses wait.
  if (woken->kind != Wake::Kind::Connection) return std::unexpected(io_error_from_errno(EWOULDBLOCK));
  return std::move(*woken->accepted);
}

IoResult<ListenerTurn::Wake> ListenerTurn::wait(std::optional<std::uint32_t> timeout_ms) {
  if (queue_fd_ < 0) return std::unexpected(io_error_from_errno(EBADF));
  const auto deadline = os::deadline_after(timeout_ms.value_or(0));
  for (;;) {
    // The wait comes first: a connection that arrived while this thread
    // was busy left its mark in every line, so the wait returns at once.
    int wait = -1;
    if (timeout_ms) {
      // Rounded up, so that 0.4 ms left waits 1 ms instead of spinning with waits of 0; a deadline
      // already passed gives 0, a single look.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      wait = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
    }
    epoll_event events[3];
    const int count = ::epoll_wait(queue_fd_, events, 3, wait);
    if (count < 0 && errno != EINTR) return std::unexpected(io_error_from_errno(errno));
    bool signalled = false;
    bool rung = false;
    for (int i = 0; i < count; ++i) {
      signalled = signalled || events[i].data.u64 == kWakeTag;
      rung = rung || events[i].data.u64 == kBellTag;
    }
    // The signal goes before a ring, and a ring before a connection. A connection passed over this
    // way stays in the listener's backlog, and the level-triggered queue reports it at the next
    // wait.
    if (signalled) return Wake{Wake::Kind::Signal, std::nullopt};
    // A ring that another thread heard first wakes this one for nothing.
    if (rung && bell_ != nullptr && bell_->hear()) return Wake{Wake::Kind::Bell, std::nullopt};
    // Another thread may have taken the connection first; a wake meant for
    // this thread just as its wait ended is not lost either.
    sockaddr_storage storage{};
    const auto fd = take_pending(listener_fd_, storage);
    if (!fd) return std::unexpected(fd.error());
    if (*fd >= 0) return Wake{Wake::Kind::Connection, Accepted{TcpStream(*fd), os::from_sockaddr(storage)}};
    // Reached only after a last look at the backlog. An interrupted wait has a count of -1, so it
    // goes round again with the time that remains.
    if (count == 0 && wait >= 0) return Wake{Wake::Kind::TimedOut, std::nullopt};
  }
}

}  // namespace vemro::platform
