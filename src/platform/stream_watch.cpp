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

// The tags of the bell and of the two lanes in the queue.
constexpr std::uint64_t kBellTag = 0;
constexpr std::uint64_t kLaneTag = 1;
// The streams of the other lane reported at one wait, at most: the system
// reports those that stay ready in turn, so one that has just become ready
// is among the next this many, however many others are busy.
constexpr int kRestPerWait = 1024;
// The first lane's, at once: all of them but in a crowd that fills it. A
// crowd that opens and closes thousands of connections a second keeps as
// many newcomers ready: they are reported in turn too, so that one wait
// and the turn after it stay short, and the ends of streams, the
// connections to close and the newcomers filed since are seen to often.
constexpr int kFirstPerWait = 1024;

IoResult<void> add(int queue_fd, int fd, std::uint64_t tag) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = tag;
  if (::epoll_ctl(queue_fd, EPOLL_CTL_ADD, fd, &event) < 0) return std::unexpected(io_error_from_errno(errno));
  return {};
}

int control(int lane_fd, int operation, int fd, std::uint64_t tag, StreamWatch::Want want) {
  epoll_event event{};
  // The end of the stream counts as something to read: the reader sees it.
  // A failed stream is reported whatever it is watched for.
  switch (want) {
    case StreamWatch::Want::Read: event.events = EPOLLIN | EPOLLRDHUP; break;
    case StreamWatch::Want::Write: event.events = EPOLLOUT; break;
    case StreamWatch::Want::Nothing: event.events = 0; break;
    case StreamWatch::Want::End: event.events = EPOLLRDHUP | EPOLLONESHOT; break;
  }
  event.data.u64 = tag;
  return ::epoll_ctl(lane_fd, operation, fd, &event);
}

// The tags of the lane's ready streams, at most `most`, without waiting.
IoResult<std::vector<std::uint64_t>> take_ready(int lane_fd, int most) {
  std::vector<epoll_event> events(static_cast<std::size_t>(most));
  const int count = ::epoll_wait(lane_fd, events.data(), most, 0);
  if (count < 0 && errno != EINTR) return std::unexpected(io_error_from_errno(errno));
  std::vector<std::uint64_t> tags;
  for (int i = 0; i < count; ++i) tags.push_back(events[static_cast<std::size_t>(i)].data.u64);
  return tags;
}

}  // namespace

StreamWatch::StreamWatch()
    : queue_fd_(::epoll_create1(EPOLL_CLOEXEC)),
      bell_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      first_fd_(::epoll_create1(EPOLL_CLOEXEC)),
      rest_fd_(::epoll_create1(EPOLL_CLOEXEC)) {
  if (!is_open()) return;
  // A lane is ready in the queue while one of its streams is.
  if (!add(queue_fd_, bell_fd_, kBellTag) || !add(queue_fd_, first_fd_, kLaneTag) ||
      !add(queue_fd_, rest_fd_, kLaneTag)) {
    os::close_fd(std::exchange(bell_fd_, -1));
  }
}

StreamWatch::~StreamWatch() {
  for (const int fd : {queue_fd_, bell_fd_, first_fd_, rest_fd_}) os::close_fd(fd);
}

IoResult<void> StreamWatch::watch(const TcpStream& stream, std::uint64_t tag, Want want, Lane lane) {
  if (control(lane_fd(lane), EPOLL_CTL_ADD, stream.fd_, tag, want) < 0) {
    return std::unexpected(io_error_from_errno(errno));
  }
  return {};
}

IoResult<void> StreamWatch::change(const TcpStream& stream, std::uint64_t tag, Want want, Lane lane) {
  if (control(lane_fd(lane), EPOLL_CTL_MOD, stream.fd_, tag, want) == 0) return {};
  // Watched in the other lane: it moves.
  if (errno != ENOENT) return std::unexpected(io_error_from_errno(errno));
  ::epoll_ctl(lane_fd(lane == Lane::First ? Lane::Rest : Lane::First), EPOLL_CTL_DEL, stream.fd_, nullptr);
  return watch(stream, tag, want, lane);
}

void StreamWatch::let_go(const TcpStream& stream) {
  for (const int lane : {first_fd_, rest_fd_}) ::epoll_ctl(lane, EPOLL_CTL_DEL, stream.fd_, nullptr);
}

void StreamWatch::let_go(const TcpStream& stream, Lane lane) {
  ::epoll_ctl(lane_fd(lane), EPOLL_CTL_DEL, stream.fd_, nullptr);
}

void StreamWatch::ring() {
  const std::uint64_t one = 1;
  // A full counter rings all the same: nothing to do on failure.
  [[maybe_unused]] const auto written = ::write(bell_fd_, &one, sizeof one);
}

IoResult<StreamWatch::Ready> StreamWatch::wait(std::optional<std::uint32_t> timeout_ms) {
  epoll_event events[3];
  const int wait = timeout_ms ? static_cast<int>(std::min<std::uint32_t>(*timeout_ms, INT_MAX)) : -1;
  const int count = ::epoll_wait(queue_fd_, events, 3, wait);
  if (count < 0 && errno != EINTR) return std::unexpected(io_error_from_errno(errno));
  Ready ready;
  if (count <= 0) return ready;
  for (int i = 0; i < count; ++i) {
    if (events[i].data.u64 != kBellTag) continue;
    // Silenced until the next ring.
    std::uint64_t rung = 0;
    [[maybe_unused]] const auto read = ::read(bell_fd_, &rung, sizeof rung);
  }
  auto first = take_ready(first_fd_, kFirstPerWait);
  if (!first) return std::unexpected(first.error());
  auto rest = take_ready(rest_fd_, kRestPerWait);
  if (!rest) return std::unexpected(rest.error());
  ready.first = std::move(*first);
  ready.rest = std::move(*rest);
  return ready;
}

}  // namespace vemro::platform
