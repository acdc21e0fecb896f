#include "server/ready_requests.hpp"

#include <utility>

namespace vemro::http_server {

ReadyRequests::Turn::Turn(Turn&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), peer_(std::move(other.peer_)) {}

ReadyRequests::Turn& ReadyRequests::Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    give_back();
    owner_ = std::exchange(other.owner_, nullptr);
    peer_ = std::move(other.peer_);
  }
  return *this;
}

ReadyRequests::Turn::~Turn() { give_back(); }

void ReadyRequests::Turn::give_back() {
  if (owner_ != nullptr) std::exchange(owner_, nullptr)->finish(peer_);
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
  Address& address = addresses_[peer];
  if (address.waiting.empty()) turns_.push_back(peer);
  address.waiting.push_back(std::move(request));
}

std::unique_ptr<Connection> ReadyRequests::take_oldest(Address& address) {
  std::unique_ptr<Connection> request = std::move(address.waiting.front());
  address.waiting.pop_front();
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
  // The first address in turn that may be served on one more thread; it
  // goes to the end of the line while it still waits.
  for (auto at = turns_.begin(); at != turns_.end(); ++at) {
    Address& address = addresses_.find(*at)->second;
    if (!may_take(address)) continue;
    std::string peer = std::move(*at);
    turns_.erase(at);
    Taken taken{take_oldest(address), Turn(*this, peer), true};
    ++address.serving;
    ++serving_;
    if (!address.waiting.empty()) turns_.push_back(std::move(peer));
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
  if (!may_serve(address) || !address.waiting.empty()) return std::nullopt;
  ++address.serving;
  ++serving_;
  return Turn(*this, request.peer());
}

bool ReadyRequests::empty() const {
  std::lock_guard lock(mutex_);
  if (!stops_.empty()) return false;
  for (const std::string& peer : turns_) {
    if (may_take(addresses_.find(peer)->second)) return false;
  }
  return true;
}

void ReadyRequests::finish(const std::string& peer) {
  std::lock_guard lock(mutex_);
  const auto at = addresses_.find(peer);
  if (at == addresses_.end()) return;
  --at->second.serving;
  --serving_;
  if (at->second.serving == 0 && at->second.waiting.empty()) addresses_.erase(at);
}

}  // namespace vemro::http_server
