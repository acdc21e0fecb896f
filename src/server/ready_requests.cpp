#include "server/ready_requests.hpp"

#include <utility>

namespace vemro::http_server {

ReadyRequests::Turn::Turn(Turn&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), peer_(std::move(other.peer_)), waits_(other.waits_) {}

ReadyRequests::Turn& ReadyRequests::Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    give_back();
    owner_ = std::exchange(other.owner_, nullptr);
    peer_ = std::move(other.peer_);
    waits_ = other.waits_;
  }
  return *this;
}

ReadyRequests::Turn::~Turn() { give_back(); }

void ReadyRequests::Turn::give_back() {
  if (owner_ != nullptr) std::exchange(owner_, nullptr)->finish(peer_, waits_);
}

void ReadyRequests::push(std::unique_ptr<Connection> request) {
  if (request->kind() == Verdict::Kind::Stop) {
    std::lock_guard lock(mutex_);
    stops_.push_back(std::move(request));
    return;
  }
  // Known by its id before its end is watched, so that an end that comes
  // at once finds it; watched outside the lock, which every request thread
  // takes for each request; queued once watched.
  {
    std::lock_guard lock(mutex_);
    by_id_.emplace(request->id(), request.get());
  }
  watch_end_(*request, true);
  std::lock_guard lock(mutex_);
  const std::string& peer = request->peer();
  const std::size_t line = line_of(request->waits());
  auto& waiting = addresses_[peer].waiting[line];
  if (waiting.empty()) turns_[line].push_back(peer);
  waiting.push_back(std::move(request));
}

std::unique_ptr<Connection> ReadyRequests::take_oldest(Address& address, std::size_t line) {
  auto& waiting = address.waiting[line];
  std::unique_ptr<Connection> request = std::move(waiting.front());
  waiting.pop_front();
  by_id_.erase(request->id());
  return request;
}

void ReadyRequests::probe(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  if (const auto at = by_id_.find(id); at != by_id_.end()) at->second->send_answer_start();
}

ReadyRequests::Taken ReadyRequests::pop() {
  Taken taken = take_next();
  // Its end is let go of outside the lock, which every request thread
  // takes for each request: an end seen meanwhile finds it gone from the
  // queue, and is let be.
  if (taken && taken.request->kind() != Verdict::Kind::Stop) watch_end_(*taken.request, false);
  return taken;
}

ReadyRequests::Taken ReadyRequests::take_next() {
  std::lock_guard lock(mutex_);
  if (!stops_.empty()) {
    Taken stop{std::move(stops_.front()), {}};
    stops_.pop_front();
    return stop;
  }
  // Neither line holds the other back: after a request of one, the other
  // is looked at first.
  for (const std::size_t line : {first_line_, 1 - first_line_}) {
    if (Taken taken = take_from(line)) {
      first_line_ = 1 - line;
      return taken;
    }
  }
  return {};
}

ReadyRequests::Taken ReadyRequests::take_from(std::size_t line) {
  // Past the machine's bound, none of its line may be taken: its
  // addresses need not be looked at.
  if (line == line_of(Waits::Machine) && machine_serving_ >= machine_) return {};
  // The first address in turn that may be served on one more thread; it
  // goes to the end of the line while it still waits in it.
  auto& turns = turns_[line];
  for (auto at = turns.begin(); at != turns.end(); ++at) {
    Address& address = addresses_.find(*at)->second;
    if (!may_take(address, line)) continue;
    std::string peer = std::move(*at);
    turns.erase(at);
    std::unique_ptr<Connection> request = take_oldest(address, line);
    const Waits waits = request->waits();
    Taken taken{std::move(request), Turn(*this, peer, waits), true};
    ++address.serving;
    ++serving_;
    if (waits == Waits::Machine) ++machine_serving_;
    if (!address.waiting[line].empty()) turns.push_back(std::move(peer));
    return taken;
  }
  return {};
}

std::unique_ptr<Connection> ReadyRequests::pop_stop() {
  std::lock_guard lock(mutex_);
  if (stops_.empty()) return nullptr;
  std::unique_ptr<Connection> stop = std::move(stops_.front());
  stops_.pop_front();
  return stop;
}

std::optional<ReadyRequests::Turn> ReadyRequests::begin(const Connection& request) {
  std::lock_guard lock(mutex_);
  Address& address = addresses_[request.peer()];
  const std::size_t line = line_of(request.waits());
  if (!may_serve(address, line) || !address.waiting[line].empty()) return std::nullopt;
  ++address.serving;
  ++serving_;
  if (request.waits() == Waits::Machine) ++machine_serving_;
  return Turn(*this, request.peer(), request.waits());
}

bool ReadyRequests::empty() const {
  std::lock_guard lock(mutex_);
  if (!stops_.empty()) return false;
  for (std::size_t line = 0; line < kLines; ++line) {
    if (line == line_of(Waits::Machine) && machine_serving_ >= machine_) continue;
    for (const std::string& peer : turns_[line]) {
      if (may_take(addresses_.find(peer)->second, line)) return false;
    }
  }
  return true;
}

void ReadyRequests::finish(const std::string& peer, Waits waits) {
  std::lock_guard lock(mutex_);
  if (waits == Waits::Machine) --machine_serving_;
  const auto at = addresses_.find(peer);
  if (at == addresses_.end()) return;
  --at->second.serving;
  --serving_;
  if (at->second.idle()) addresses_.erase(at);
}

}  // namespace vemro::http_server
