#include "platform/stream_watch.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

#include "platform/tcp_os.hpp"

namespace vemro::platform {

namespace {

// The bell's tag; a stream's tag is any other value.
constexpr std::uint64_t kBellTag = UINT64_MAX;
// Many at once: the system reports the streams that stay ready in turn, so
// one that has just become ready is among the next this many, however
// many others are busy.
constexpr int kEventsPerWait = 1024;

}  // namespace

StreamWatch::StreamWatch()
    : queue_fd_(::epoll_create1(EPOLL_CLOEXEC)), bell_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (!is_open()) return;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kBellTag;
  if (::epoll_ctl(queue_fd_, EPOLL_CTL_ADD, bell_fd_, &event) < 0) os::close_fd(std::exchange(bell_fd_, -1));
}

StreamWatch::~StreamWatch() {
  os::close_fd(queue_fd_);
  os::close_fd(bell_fd_);
}

namespace {

IoResult<void> control(int queue_fd, int operation, int fd, std::uint64_t tag, StreamWatch::Want want) {
  epoll_event event{};
  // The end of the stream counts as something to read: the reader sees it.
  // A failed stream is reported whatever it is watched for.
  event.events = want == StreamWatch::Want::Read ? EPOLLIN | EPOLLRDHUP : EPOLLOUT;
  event.data.u64 = tag;
  if (::epoll_ctl(queue_fd, operation, fd, &event) < 0) return std::unexpected(io_error_from_errno(errno));
  return {};
}

}  // namespace

IoResult<void> StreamWatch::watch(const TcpStream& stream, std::uint64_t tag, Want want) {
  return control(queue_fd_, EPOLL_CTL_ADD, stream.fd_, tag, want);
}

IoResult<void> StreamWatch::change(const TcpStream& stream, std::uint64_t tag, Want want) {
  return control(queue_fd_, EPOLL_CTL_MOD, stream.fd_, tag, want);
}

void StreamWatch::let_go(const TcpStream& stream) { ::epoll_ctl(queue_fd_, EPOLL_CTL_DEL, stream.fd_, nullptr); }

void StreamWatch::ring() {
  const std::uint64_t one = 1;
  // A full counter rings all the same: nothing to do on failure.
  [[maybe_unused]] const auto written = ::write(bell_fd_, &one, sizeof one);
}

IoResult<std::vector<std::uint64_t>> StreamWatch::wait(std::optional<std::uint32_t> timeout_ms) {
  std::vector<epoll_event> events(kEventsPerWait);
  const int wait = timeout_ms ? static_cast<int>(std::min<std::uint32_t>(*timeout_ms, INT_MAX)) : -1;
  const int count = ::epoll_wait(queue_fd_, events.data(), kEventsPerWait, wait);
  if (count < 0 && errno != EINTR) return std::unexpected(io_error_from_errno(errno));
  std::vector<std::uint64_t> tags;
  for (int i = 0; i < count; ++i) {
    if (events[i].data.u64 != kBellTag) {
      tags.push_back(events[i].data.u64);
      continue;
    }
    // Silenced until the next ring.
    std::uint64_t rung = 0;
    [[maybe_unused]] const auto read = ::read(bell_fd_, &rung, sizeof rung);
  }
  return tags;
}

}  // namespace vemro::platform
