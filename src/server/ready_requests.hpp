#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "server/connection.hpp"

// Whole requests that wait for a request thread: the emergency stops
// first, the oldest first among them, then the others in the order they
// became whole.
namespace vemro::http_server {

class ReadyRequests {
 public:
  void push(std::unique_ptr<Connection> request);
  // The next request, a stop first; none when none waits.
  std::unique_ptr<Connection> pop();
  // The oldest stop; none when no stop waits.
  std::unique_ptr<Connection> pop_stop();
  bool empty() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::unique_ptr<Connection>> stops_;
  std::deque<std::unique_ptr<Connection>> others_;
};

}  // namespace vemro::http_server
