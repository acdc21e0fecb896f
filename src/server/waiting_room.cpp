#include "server/waiting_room.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

#include "platform/memory.hpp"
#include "platform/thread.hpp"

namespace vemro::http_server {

namespace {

using Stage = Connection::Stage;

// The order in which an address's connections are closed to make room:
// first those that have sent nothing yet, then those whose request is
// still coming, head or body, then those that only drop what the peer
// sends, last those whose answer is on its way; the oldest first within
// each, so that the newcomer goes last. A connection that sent nothing has
// cost its peer nothing: a crowd that keeps idle connections open, and
// opens another as soon as one is closed, must not push out a newcomer
// whose head is half there, however fast it churns.
int rank(const Connection& connection) {
  switch (connection.stage()) {
    case Stage::Head: return connection.heard() ? 1 : 0;
    case Stage::Body: return 1;
    case Stage::Draining: return 2;
    default: return 3;
  }
}

platform::StreamWatch::Want want(Stage stage) {
  return stage == Stage::Writing ? platform::StreamWatch::Want::Write : platform::StreamWatch::Want::Read;
}

// What a filed connection is watched for: nothing while its answer rests.
platform::StreamWatch::Want watched(Stage stage, bool resting) {
  return resting ? platform::StreamWatch::Want::Nothing : want(stage);
}

// A newcomer is watched in the lane that is seen to first, whatever the
// crowd.
platform::StreamWatch::Lane lane(const Connection& connection) {
  return connection.newcomer() ? platform::StreamWatch::Lane::First : platform::StreamWatch::Lane::Rest;
}

// Connections just accepted count before they are filed here: an address
// whose last waiting connection this is keeps it while the others' are on
// their way, unless the bound is passed by this many.
constexpr std::size_t kUnfiledSlack = 128;

// Connections that hold less are never closed for want of bytes: as many as
// the bound on connections allows, each holding that much, stay well below
// the bound on bytes, which only larger holders can pass. Closing one that
// holds little (a short answer, a short head) would free nothing.
constexpr std::size_t kHeavyBytes = 16 * 1024;

// How long an address that crowded is remembered, at least (one window to
// the next), and how many such addresses at most.
constexpr auto kPushedWindow = std::chrono::seconds(10);
constexpr std::size_t kMaxPushedAddresses = 16'384;

// Freed memory is given back to the system once this much was freed, at
// most this often: peers that keep the bound full, closed and replaced by
// others without end, leave the allocator's pools in pieces that it would
// keep, however little the ledger counts. Each request thread takes its
// answers from a pool of its own, so the heads freed to make room for them
// are no use to them until given back: looked at once a second, a crowd of
// held heads beside unread answers kept the hub 300 MB past its bound
// between two looks. The closing thread looks this often while some was
// freed, and gives it back there: the waiting thread, which reads the
// newcomers, spent most of its time in the system's calls that take the
// memory back.
constexpr std::size_t kTrimBytes = std::size_t{64} << 20;
constexpr std::chrono::milliseconds kTrimLook{100};

// The pauses of an answer that the system refuses although it says the
// socket is ready (when the memory of every connection is short): the first,
// and the longest that it grows to, doubling with each refusal in a row.
// Thousands of such answers, tried again at every turn, would keep the
// waiting thread busy for nothing; each still has its deadline.
constexpr std::chrono::milliseconds kFirstRest{10};
constexpr std::chrono::milliseconds kLongestRest{500};

// Set in the tag of a request watched for its end: the ids of connections
// never come near it.
constexpr std::uint64_t kEndTag = std::uint64_t{1} << 63;

// What one turn reads at most of the connections past their first bytes:
// the turn then ends, and a newcomer that has sent its first bytes since
// is read at the next, however many peers send without end. Those not
// read come first at the next turn. Ends of streams and answers cost
// nothing here: every one that comes is seen to at once.
constexpr std::size_t kBusyBytesPerTurn = 64 * kTurnBytes;

}  // namespace

platform::IoResult<std::unique_ptr<WaitingRoom>> WaitingRoom::start(RequestHandler& handler, Limits limits,
                                                                    OnReady on_ready, OnEnd on_end) {
  std::unique_ptr<WaitingRoom> room(new WaitingRoom(handler, limits, std::move(on_ready), std::move(on_end)));
  if (!room->watch_.is_open()) return std::unexpected(platform::io_error_from_errno(errno));
  auto closer = platform::start_thread("vemro-hub-clore", [raw = room.get()] { raw->run_closer(); });
  if (!closer) return std::unexpected(closer.error());
  room->closer_ = std::move(*closer);
  auto thread = platform::start_thread("vemro-hub-attente", [raw = room.get()] { raw->run(); });
  if (!thread) return std::unexpected(thread.error());
  room->thread_ = std::move(*thread);
  return room;
}

WaitingRoom::WaitingRoom(RequestHandler& handler, Limits limits, OnReady on_ready, OnEnd on_end)
    : handler_(handler),
      limits_(limits),
      on_ready_(std::move(on_ready)),
      on_end_(std::move(on_end)),
      ledger_(limits.bytes) {
  // Memory given back elsewhere (a request thread lets a large body or its
  // parsed form go) wakes the closing thread, which gives it back to the
  // system.
  ledger_.on_much_released(kTrimBytes, [this] {
    { std::lock_guard lock(closing_mutex_); }
    closing_wake_.notify_one();
  });
}

WaitingRoom::~WaitingRoom() { stop(); }

void WaitingRoom::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  watch_.ring();
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard lock(closing_mutex_);
    closer_stopping_ = true;
  }
  closing_wake_.notify_one();
  if (closer_.joinable()) closer_.join();
}

void WaitingRoom::discard(std::unique_ptr<Connection> connection, bool reset) {
  connection->end_count();
  to_close_.emplace_back(std::move(connection), reset);
}

void WaitingRoom::hand_over_closing() {
  if (to_close_.empty()) return;
  {
    std::lock_guard lock(closing_mutex_);
    if (closing_.empty()) {
      closing_.swap(to_close_);
    } else {
      for (auto& socket : to_close_) closing_.push_back(std::move(socket));
      to_close_.clear();
    }
  }
  closing_wake_.notify_one();
}

// The connections are freed here too: the large answers of a crowd that
// leaves give their memory back to the system as they are freed, and the
// waiting thread, which reads the newcomers, paid for each of them.
void WaitingRoom::run_closer() {
  std::vector<Closing> closing;
  std::vector<std::pair<platform::TcpStream, bool>> streams;
  for (;;) {
    {
      std::unique_lock lock(closing_mutex_);
      const auto handed = [&] { return closer_stopping_ || !closing_.empty(); };
      const auto much = [&] { return handed() || ledger_.released() >= kTrimBytes; };
      // Memory freed elsewhere (requests served, answers written) is
      // looked at too, to give it back, though nothing is to be closed:
      // much of it at once, at most every kTrimLook.
      if (ledger_.released() >= kTrimBytes) {
        closing_wake_.wait_until(lock, trimmed_ + kTrimLook, handed);
      } else if (ledger_.released() > 0) {
        closing_wake_.wait_for(lock, kTrimLook, much);
      } else {
        closing_wake_.wait(lock, much);
      }
      if (closer_stopping_ && closing_.empty()) return;
      closing.swap(closing_);
    }
    // The memory first, then the sockets: a crowd's thousands of closes
    // take a while, and memory is looked at between them too.
    streams.clear();
    for (auto& [connection, reset] : closing) {
      streams.emplace_back(connection->take_stream(), reset);
      connection.reset();
    }
    closing.clear();
    trim(Clock::now());
    for (std::size_t k = 0; k < streams.size(); ++k) {
      auto& [stream, reset] = streams[k];
      if (reset) (void)stream.reset_on_close();
      stream.close();
      if (k % 256 == 255) trim(Clock::now());
    }
  }
}

ConnectionCount::Ticket WaitingRoom::admit() {
  ConnectionCount::Ticket ticket = count_.admit();
  if (count_.alive() > limits_.connections) watch_.ring();
  return ticket;
}

void WaitingRoom::press() {
  pressed_.store(true);
  watch_.ring();
}

void WaitingRoom::watch_end(const Connection& connection, bool watched) {
  if (watched) {
    (void)watch_.watch(connection.stream(), connection.id() | kEndTag, platform::StreamWatch::Want::End);
  } else {
    watch_.let_go(connection.stream(), platform::StreamWatch::Lane::Rest);
  }
}

void WaitingRoom::take(std::unique_ptr<Connection> connection) {
  std::lock_guard lock(mutex_);
  if (stopping_) return;  // closed as it goes
  // Watched before the waiting thread files it: bytes that come meanwhile
  // wake it all the same.
  if (!watch_.watch(connection->stream(), connection->id(), want(connection->stage()), lane(*connection))) return;
  // Its memory may take the ledger past its bound (a whole head read as it
  // was accepted, an answer): room is made at once, not at the next wake.
  if (!wake_by_ || connection->deadline() < *wake_by_ || ledger_.over()) watch_.ring();
  arrivals_.push_back(std::move(connection));
}

void WaitingRoom::run() {
  for (;;) {
    std::optional<std::uint32_t> timeout_ms;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      wake_by_.reset();
      if (!deadlines_.empty()) wake_by_ = deadlines_.begin()->first;
      if (!resting_.empty() && (!wake_by_ || resting_.begin()->first < *wake_by_)) {
        wake_by_ = resting_.begin()->first;
      }
    }
    if (wake_by_) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake_by_ - Clock::now()).count();
      timeout_ms = static_cast<std::uint32_t>(std::max<std::int64_t>(left, 0));
    }
    const auto ready = watch_.wait(timeout_ms);
    const Clock::time_point now = Clock::now();
    take_arrivals();
    if (ready) on_events(*ready, now);
    wake_rested(now);
    expire(now);
    make_room(now);
    hand_over_closing();
  }
  close_all();
  hand_over_closing();
}

void WaitingRoom::take_arrivals() {
  std::vector<std::unique_ptr<Connection>> arrivals;
  {
    std::lock_guard lock(mutex_);
    arrivals.swap(arrivals_);
  }
  for (auto& connection : arrivals) {
    const std::uint64_t id = connection->id();
    Held& held = held_.emplace(id, Held{std::move(connection), Stage::Head, {}, 0, {}, {}, {}, {}, {}}).first->second;
    file(id, held);
  }
}

void WaitingRoom::on_events(const platform::StreamWatch::Ready& ready, Clock::time_point now) {
  // The first bytes of the newcomers before anyone's next bytes: a head
  // that fits in them (the emergency stop's) is judged in this turn.
  for (const std::uint64_t id : ready.first) on_event(id, now, true);
  std::size_t spent = 0;
  for (const std::uint64_t id : ready.rest) {
    if ((id & kEndTag) != 0) {
      on_end_(id & ~kEndTag);
    } else if (spent < kBusyBytesPerTurn) {
      spent += on_event(id, now, false);
    }
  }
}

std::size_t WaitingRoom::on_event(std::uint64_t id, Clock::time_point now, bool first_bytes) {
  const auto at = held_.find(id);
  if (at == held_.end()) return 0;  // closed meanwhile
  Connection& connection = *at->second.connection;
  const std::size_t received = connection.received();
  if (connection.stage() == Stage::Writing) {
    // Reported ready, or failed: an answer that takes nothing then rests.
    Held& held = at->second;
    if (connection.write_available(now) > 0) {
      held.rest = {};
    } else if (connection.stage() == Stage::Writing) {
      held.rest = std::clamp<Clock::duration>(2 * held.rest, kFirstRest, kLongestRest);
      held.next_rest = now + held.rest;
    }
  } else if (first_bytes) {
    connection.read_first_bytes(handler_, now);
  } else {
    connection.read_available(handler_, now);
  }
  const std::size_t read = connection.received() - received;
  settle(at);
  return read;
}

void WaitingRoom::settle(std::unordered_map<std::uint64_t, Held>::iterator at) {
  const std::uint64_t id = at->first;
  Held& held = at->second;
  Connection& connection = *held.connection;
  const Stage stage = connection.stage();
  const bool rested = held.rest_until.has_value();
  unfile(id, held);
  if (stage == Stage::Ready || stage == Stage::Done) {
    // One that closes here leaves the watch as it closes.
    if (stage == Stage::Ready) watch_.let_go(connection.stream(), held.lane);
    std::unique_ptr<Connection> leaving = std::move(held.connection);
    held_.erase(at);
    if (stage == Stage::Ready) return on_ready_(std::move(leaving));
    return discard(std::move(leaving));
  }
  held.rest_until = stage == Stage::Writing ? std::exchange(held.next_rest, std::nullopt) : std::nullopt;
  const bool resting = held.rest_until.has_value();
  const bool moved = watched(stage, resting) != watched(held.stage, rested) || lane(connection) != held.lane;
  if (moved && !watch_.change(connection.stream(), id, watched(stage, resting), lane(connection))) {
    discard(std::move(held.connection));
    held_.erase(at);
    return;
  }
  file(id, held);
}

WaitingRoom::CrowdKey WaitingRoom::crowd_key(const Order& order, const std::string& peer) const {
  const auto& [first_rank, first_id] = *order.begin();
  return {order.size(), pushed(peer), -first_rank, ~first_id, &peer};
}

std::uint32_t WaitingRoom::pushed(const std::string& peer) const {
  std::uint32_t count = 0;
  for (const auto* window : {&pushed_now_, &pushed_before_}) {
    if (const auto at = window->find(peer); at != window->end()) count += at->second;
  }
  return count;
}

void WaitingRoom::note_pushed(const std::string& peer) {
  if (pushed_now_.size() >= kMaxPushedAddresses && !pushed_now_.contains(peer)) return;
  const auto filed = peers_.find(peer);
  if (filed != peers_.end()) crowd_.erase(crowd_key(filed->second, filed->first));
  std::uint32_t& count = pushed_now_[peer];
  if (count < UINT32_MAX / 2) ++count;
  if (filed != peers_.end()) crowd_.insert(crowd_key(filed->second, filed->first));
}

void WaitingRoom::age_pushed(Clock::time_point now) {
  if (now - pushed_since_ < kPushedWindow) return;
  pushed_before_ = std::move(pushed_now_);
  pushed_now_.clear();
  pushed_since_ = now;
  crowd_.clear();
  for (const auto& [peer, order] : peers_) crowd_.insert(crowd_key(order, peer));
}

void WaitingRoom::file(std::uint64_t id, Held& held) {
  const Connection& connection = *held.connection;
  held.stage = connection.stage();
  held.lane = lane(connection);
  held.deadline = connection.deadline();
  held.progress = connection.progress();
  deadlines_.emplace(held.deadline, id);
  if (held.rest_until) resting_.emplace(*held.rest_until, id);
  // One whose body waits for room is a candidate too: if nothing else can
  // be closed, it is, rather than being read in vain turn after turn.
  if (connection.held_bytes() >= kHeavyBytes || connection.starved()) stale_.emplace(held.progress, id);
  auto peer = peers_.try_emplace(connection.peer()).first;
  Order& order = peer->second;
  if (!order.empty()) crowd_.erase(crowd_key(order, peer->first));
  held.rank = rank(connection);
  order.emplace(held.rank, id);
  crowd_.insert(crowd_key(order, peer->first));
}

void WaitingRoom::unfile(std::uint64_t id, const Held& held) {
  deadlines_.erase({held.deadline, id});
  if (held.rest_until) resting_.erase({*held.rest_until, id});
  stale_.erase({held.progress, id});
  const auto peer = peers_.find(held.connection->peer());
  if (peer == peers_.end()) return;
  Order& order = peer->second;
  crowd_.erase(crowd_key(order, peer->first));
  order.erase({held.rank, id});
  if (order.empty()) {
    peers_.erase(peer);
  } else {
    crowd_.insert(crowd_key(order, peer->first));
  }
}

void WaitingRoom::expire(Clock::time_point now) {
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
    const auto at = held_.find(deadlines_.begin()->second);
    at->second.connection->expire(now);
    settle(at);
  }
}

void WaitingRoom::wake_rested(Clock::time_point now) {
  while (!resting_.empty() && resting_.begin()->first <= now) {
    const auto at = held_.find(resting_.begin()->second);
    // Unfiled with the time it rests until, then watched again.
    unfile(at->first, at->second);
    at->second.rest_until.reset();
    if (!watch_.change(at->second.connection->stream(), at->first, want(at->second.stage), at->second.lane)) {
      discard(std::move(at->second.connection));
      held_.erase(at);
      continue;
    }
    file(at->first, at->second);
  }
}

void WaitingRoom::make_room(Clock::time_point now) {
  // Connections handed over during this turn are filed first: they are the
  // newest, and the bound counts them.
  take_arrivals();
  age_pushed(now);
  bool pressed = pressed_.exchange(false);
  // Counted once: the peers whose connections are closed here open others
  // at once, which this turn must not take for a crowd still to thin out.
  std::size_t alive = count_.alive();
  while (!crowd_.empty()) {
    const bool over = pressed || alive > limits_.connections;
    const auto& [count, pushed_lately, first_rank, first_id, crowded] = *crowd_.rbegin();
    if (!over || (count == 1 && !pressed && alive <= limits_.connections + kUnfiledSlack)) break;
    const std::string peer = *crowded;  // the key goes as the address's connections change
    const std::uint64_t id = peers_.find(peer)->second.begin()->second;
    // One that has sent nothing yet is read once more before it is closed:
    // its first bytes may have come since this turn began.
    if (held_.find(id)->second.rank == 0) {
      on_event(id, now, true);
      const auto at = held_.find(id);
      if (at == held_.end() || at->second.rank != 0) continue;
    }
    pressed = false;
    close(id);
    note_pushed(peer);
    --alive;
  }
  // Bytes: those held past the bound, and those a growing body waits for.
  for (std::size_t excess = ledger_.take_excess(); excess > 0 && !stale_.empty();) {
    const std::uint64_t id = stale_.begin()->second;
    const std::size_t freed = held_.find(id)->second.connection->held_bytes();
    close(id);
    excess -= std::min(excess, freed);
  }
}

void WaitingRoom::trim(Clock::time_point now) {
  const std::size_t released = ledger_.released();
  if (released >= kTrimBytes) {
    if (now - trimmed_ < kTrimLook) return;
    platform::return_free_memory();
    ledger_.take_released();
    trimmed_ = now;
  } else if (ledger_.held() == 0) {
    // Too little to be worth it, and nothing held to free more later.
    ledger_.take_released();
  }
}

// Closing the connection ends its watch: letting it go first would only
// cost the system calls, which a crowd that churns pays by the thousand.
void WaitingRoom::close(std::uint64_t id) {
  const auto at = held_.find(id);
  unfile(id, at->second);
  discard(std::move(at->second.connection), true);
  held_.erase(at);
}

void WaitingRoom::close_all() {
  {
    std::lock_guard lock(mutex_);
    arrivals_.clear();
  }
  held_.clear();
  deadlines_.clear();
  resting_.clear();
  stale_.clear();
  crowd_.clear();
  peers_.clear();
}

}  // namespace vemro::http_server
