#include "server/waiting_room.hpp"

#include <algorithm>
#include <cerrno>

#include "platform/thread.hpp"

namespace vemro::http_server {

namespace {

using Stage = Connection::Stage;

// The order in which an address's connections are closed to make room:
// first those whose request is still coming, head or body, then those that
// only drop what the peer sends, last those whose answer is on its way; the
// oldest first within each, so that the newcomer, whose head may not have
// come yet, goes last.
int rank(Stage stage) {
  switch (stage) {
    case Stage::Head:
    case Stage::Body: return 0;
    case Stage::Draining: return 1;
    default: return 2;
  }
}

platform::StreamWatch::Want want(Stage stage) {
  return stage == Stage::Writing ? platform::StreamWatch::Want::Write : platform::StreamWatch::Want::Read;
}

// Connections just accepted count before they are filed here: an address
// whose last waiting connection this is keeps it while the others' are on
// their way, unless the bound is passed by this many.
constexpr std::size_t kUnfiledSlack = 128;

}  // namespace

platform::IoResult<std::unique_ptr<WaitingRoom>> WaitingRoom::start(RequestHandler& handler, Limits limits,
                                                                    OnReady on_ready) {
  std::unique_ptr<WaitingRoom> room(new WaitingRoom(handler, limits, std::move(on_ready)));
  if (!room->watch_.is_open()) return std::unexpected(platform::io_error_from_errno(errno));
  auto thread = platform::start_thread("vemro-hub-attente", [raw = room.get()] { raw->run(); });
  if (!thread) return std::unexpected(thread.error());
  room->thread_ = std::move(*thread);
  return room;
}

WaitingRoom::WaitingRoom(RequestHandler& handler, Limits limits, OnReady on_ready)
    : handler_(handler), limits_(limits), on_ready_(std::move(on_ready)) {}

WaitingRoom::~WaitingRoom() { stop(); }

void WaitingRoom::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  watch_.ring();
  if (thread_.joinable()) thread_.join();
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

void WaitingRoom::take(std::unique_ptr<Connection> connection) {
  std::lock_guard lock(mutex_);
  if (stopping_) return;  // closed as it goes
  // Watched before the waiting thread files it: bytes that come meanwhile
  // wake it all the same.
  if (!watch_.watch(connection->stream(), connection->id(), want(connection->stage()))) return;
  if (!wake_by_ || connection->deadline() < *wake_by_) watch_.ring();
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
    }
    if (wake_by_) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake_by_ - Clock::now()).count();
      timeout_ms = static_cast<std::uint32_t>(std::max<std::int64_t>(left, 0));
    }
    const auto ready = watch_.wait(timeout_ms);
    const Clock::time_point now = Clock::now();
    take_arrivals();
    if (ready) {
      for (const std::uint64_t id : *ready) on_event(id, now);
    }
    expire(now);
    make_room();
  }
  close_all();
}

void WaitingRoom::take_arrivals() {
  std::vector<std::unique_ptr<Connection>> arrivals;
  {
    std::lock_guard lock(mutex_);
    arrivals.swap(arrivals_);
  }
  for (auto& connection : arrivals) {
    const std::uint64_t id = connection->id();
    Held& held = held_.emplace(id, Held{std::move(connection), Stage::Head, {}, 0}).first->second;
    file(id, held);
  }
}

void WaitingRoom::on_event(std::uint64_t id, Clock::time_point now) {
  const auto at = held_.find(id);
  if (at == held_.end()) return;  // closed meanwhile
  Connection& connection = *at->second.connection;
  if (connection.stage() == Stage::Writing) {
    connection.write_available(now);
  } else {
    connection.read_available(handler_, now);
  }
  settle(at);
}

void WaitingRoom::settle(std::unordered_map<std::uint64_t, Held>::iterator at) {
  const std::uint64_t id = at->first;
  Held& held = at->second;
  Connection& connection = *held.connection;
  const Stage stage = connection.stage();
  unfile(id, held);
  if (stage == Stage::Ready || stage == Stage::Done) {
    watch_.let_go(connection.stream());
    std::unique_ptr<Connection> leaving = std::move(held.connection);
    held_.erase(at);
    if (stage == Stage::Ready) on_ready_(std::move(leaving));
    return;  // a finished connection closes as it goes
  }
  if (want(stage) != want(held.stage) && !watch_.change(connection.stream(), id, want(stage))) {
    watch_.let_go(connection.stream());
    held_.erase(at);
    return;
  }
  file(id, held);
}

void WaitingRoom::file(std::uint64_t id, Held& held) {
  const Connection& connection = *held.connection;
  held.stage = connection.stage();
  held.deadline = connection.deadline();
  held.bytes = connection.held_bytes();
  deadlines_.emplace(held.deadline, id);
  bytes_ += held.bytes;
  auto peer = peers_.try_emplace(connection.peer()).first;
  auto& order = peer->second.order;
  if (!order.empty()) crowd_.erase({order.size(), peer->second.filed, &peer->first});
  order.emplace(rank(held.stage), id);
  ++peer->second.filed;
  crowd_.emplace(order.size(), peer->second.filed, &peer->first);
}

void WaitingRoom::unfile(std::uint64_t id, const Held& held) {
  deadlines_.erase({held.deadline, id});
  bytes_ -= held.bytes;
  const auto peer = peers_.find(held.connection->peer());
  if (peer == peers_.end()) return;
  auto& order = peer->second.order;
  crowd_.erase({order.size(), peer->second.filed, &peer->first});
  order.erase({rank(held.stage), id});
  if (order.empty()) {
    peers_.erase(peer);
  } else {
    crowd_.emplace(order.size(), peer->second.filed, &peer->first);
  }
}

void WaitingRoom::expire(Clock::time_point now) {
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
    const auto at = held_.find(deadlines_.begin()->second);
    at->second.connection->expire(now);
    settle(at);
  }
}

void WaitingRoom::make_room() {
  bool pressed = pressed_.exchange(false);
  while (!crowd_.empty()) {
    const std::size_t alive = count_.alive();
    const bool over = pressed || alive > limits_.connections || bytes_ > limits_.bytes;
    const auto& [count, filed, crowded_peer] = *crowd_.rbegin();
    if (!over || (count == 1 && !pressed && bytes_ <= limits_.bytes && alive <= limits_.connections + kUnfiledSlack)) {
      break;
    }
    pressed = false;
    const std::string& crowded = *crowded_peer;
    const std::uint64_t id = peers_.find(crowded)->second.order.begin()->second;
    const auto at = held_.find(id);
    unfile(id, at->second);
    watch_.let_go(at->second.connection->stream());
    held_.erase(at);  // closed without a word
  }
}

void WaitingRoom::close_all() {
  {
    std::lock_guard lock(mutex_);
    arrivals_.clear();
  }
  held_.clear();
  deadlines_.clear();
  crowd_.clear();
  peers_.clear();
  bytes_ = 0;
}

}  // namespace vemro::http_server
