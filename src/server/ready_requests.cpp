#include "server/ready_requests.hpp"

namespace vemro::http_server {

namespace {

std::unique_ptr<Connection> pop_front(std::deque<std::unique_ptr<Connection>>& queue) {
  if (queue.empty()) return nullptr;
  std::unique_ptr<Connection> first = std::move(queue.front());
  queue.pop_front();
  return first;
}

}  // namespace

void ReadyRequests::push(std::unique_ptr<Connection> request) {
  std::lock_guard lock(mutex_);
  (request->kind() == Verdict::Kind::Stop ? stops_ : others_).push_back(std::move(request));
}

std::unique_ptr<Connection> ReadyRequests::pop() {
  std::lock_guard lock(mutex_);
  if (auto stop = pop_front(stops_)) return stop;
  return pop_front(others_);
}

std::unique_ptr<Connection> ReadyRequests::pop_stop() {
  std::lock_guard lock(mutex_);
  return pop_front(stops_);
}

bool ReadyRequests::empty() const {
  std::lock_guard lock(mutex_);
  return stops_.empty() && others_.empty();
}

}  // namespace vemro::http_server
