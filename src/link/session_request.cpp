/*
 * Hands requests to the session thread in the order they were sent, and never blocks to wait for
 * one.
 */
#include "link/session_request.hpp"

namespace vemro::link {

bool RequestChannel::send(SessionRequest request) {
  std::lock_guard lock(mutex_);
  if (receiver_gone_) return false;
  queue_.push_back(std::move(request));
  return true;
}

std::optional<SessionRequest> RequestChannel::try_receive() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  SessionRequest request = std::move(queue_.front());
  queue_.pop_front();
  return request;
}

void RequestChannel::close_receiver() {
  std::deque<SessionRequest> left;
  {
    std::lock_guard lock(mutex_);
    // Flag and swap share one lock, so no request can slip into the queue afterwards.
    receiver_gone_ = true;
    left.swap(queue_);
  }
  // Answered Closed as they are dropped, outside the lock.
}

}  // namespace vemro::link
