/*
 * Lets many connections wait on one thread and passes each on once its request head is over. park
 * tries a first read on the calling thread; an unfinished connection is watched under a tag and
 * put in arrivals_, from which the waiting thread moves it into waiting_, a map it alone touches.
 * A connection ends in on_head_ or on_drop_. As park may run on several threads, both callbacks
 * can be called concurrently and must allow for it.
 */
#include "hub/parked_connections.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <span>
#include <string_view>

#include "platform/thread.hpp"

namespace vemro::http_server {

namespace {

constexpr std::size_t kReadChunk = 8192;

}  // namespace

platform::IoResult<std::unique_ptr<ParkedConnections>> ParkedConnections::start(OnHead on_head, OnDrop on_drop) {
  std::unique_ptr<ParkedConnections> parked(new ParkedConnections(std::move(on_head), std::move(on_drop)));
  if (!parked->watch_.is_open()) return std::unexpected(platform::io_error_from_errno(errno));
  // The raw pointer stays good because the destructor joins the thread before the members go. run
  // never touches thread_, which is assigned while it may already be running.
  auto thread = platform::start_thread("vemro-hub-attente", [raw = parked.get()] { raw->run(); });
  if (!thread) return std::unexpected(thread.error());
  parked->thread_ = std::move(*thread);
  return parked;
}

ParkedConnections::ParkedConnections(OnHead on_head, OnDrop on_drop)
    : on_head_(std::move(on_head)), on_drop_(std::move(on_drop)) {}

ParkedConnections::~ParkedConnections() { stop(); }

// The flag is set before the ring, so the woken thread finds it. A second call does nothing more,
// but a callback on the waiting thread must not call this: the thread would join itself.
void ParkedConnections::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  watch_.ring();
  if (thread_.joinable()) thread_.join();
}

void ParkedConnections::park(platform::Accepted accepted, std::string peer, Clock::time_point deadline) {
  (void)accepted.stream.set_nodelay(true);
  // Its reads take what has come, without waiting.
  accepted.stream.set_read_timeout(0);
  Waiting waiting{std::move(accepted), std::move(peer), deadline, {}};
  // A head that came whole with the connection, as most do, is handed
  // over at once by the thread that parks it: the waiting thread is not
  // woken for it.
  if (read_some(waiting)) return;
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      const std::uint64_t tag = next_tag_++;
      // Watched before the waiting thread takes it: bytes that come
      // meanwhile wake it all the same.
      if (watch_.watch(waiting.accepted.stream, tag)) {
        // A thread asleep for 10 s must wake for an arrival due in 5. Ringing before the push is
        // fine under the lock: the woken thread blocks in take_arrivals until the arrival is in.
        if (!wake_by_ || deadline < *wake_by_) watch_.ring();
        arrivals_.emplace_back(tag, std::move(waiting));
        return;
      }
    }
  }
  // Reached when stopping or when the watch failed; `waiting` was not moved then, and its
  // connection closes as it goes out of scope.
  on_drop_(waiting.peer);
}

void ParkedConnections::run() {
  for (;;) {
    std::optional<std::uint32_t> timeout_ms;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      // Set under the same lock that park holds to compare its deadline, with arrivals not yet
      // taken included.
      wake_by_ = next_deadline();
    }
    if (wake_by_) {
      // Rounded up: 0.4 ms left waits 1 ms, where 0 would make the loop spin until the deadline. A
      // deadline already past gives 0.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake_by_ - Clock::now()).count();
      timeout_ms = static_cast<std::uint32_t>(std::max<std::int64_t>(left, 0));
    }
    auto ready = watch_.wait(timeout_ms);
    // Before the tags are looked up, since a ready one may belong to a connection still in
    // arrivals_.
    take_arrivals();
    if (ready) {
      for (const std::uint64_t tag : *ready) {
        const auto found = waiting_.find(tag);
        if (found != waiting_.end() && read_some(found->second)) waiting_.erase(found);
      }
    }
    // After the reads, so a head completed by bytes just read is served even if its deadline has
    // passed.
    drop_late(Clock::now());
  }
  // The connections still waiting are closed as the record goes.
  take_arrivals();
  for (auto& [tag, waiting] : waiting_) on_drop_(waiting.peer);
  waiting_.clear();
}

void ParkedConnections::take_arrivals() {
  std::vector<std::pair<std::uint64_t, Waiting>> arrivals;
  {
    std::lock_guard lock(mutex_);
    arrivals.swap(arrivals_);
  }
  for (auto& [tag, waiting] : arrivals) waiting_.emplace(tag, std::move(waiting));
}

// Does one read of at most kReadChunk bytes. After true the connection may have been moved from,
// so the caller must discard it.
bool ParkedConnections::read_some(Waiting& waiting) {
  std::array<char, kReadChunk> buffer;
  const auto got = waiting.accepted.stream.read(std::span(reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size()));
  if (!got) {
    if (got.error().kind == platform::IoKind::TimedOut || got.error().kind == platform::IoKind::WouldBlock) {
      return false;  // nothing after all
    }
    watch_.let_go(waiting.accepted.stream);
    on_drop_(waiting.peer);
    return true;
  }
  auto outcome = waiting.reader.take(std::string_view(buffer.data(), *got));
  if (!outcome) return false;
  hand_over(std::move(waiting), std::move(*outcome));
  return true;
}

void ParkedConnections::hand_over(Waiting waiting, hub::HeadOutcome head) {
  // The watch lets go first, because the callback takes the stream over and may close it.
  watch_.let_go(waiting.accepted.stream);
  on_head_(ReadConnection{std::move(waiting.accepted), std::move(waiting.peer), std::move(head)});
}

void ParkedConnections::drop_late(Clock::time_point now) {
  for (auto at = waiting_.begin(); at != waiting_.end();) {
    if (at->second.deadline > now) {
      ++at;
      continue;
    }
    watch_.let_go(at->second.accepted.stream);
    on_drop_(at->second.peer);
    at = waiting_.erase(at);
  }
}

// The caller holds mutex_ for arrivals_ and must be the waiting thread, as waiting_ has no lock.
std::optional<Clock::time_point> ParkedConnections::next_deadline() const {
  std::optional<Clock::time_point> next;
  for (const auto& [tag, waiting] : waiting_) {
    if (!next || waiting.deadline < *next) next = waiting.deadline;
  }
  for (const auto& [tag, waiting] : arrivals_) {
    if (!next || waiting.deadline < *next) next = waiting.deadline;
  }
  return next;
}

}  // namespace vemro::http_server
