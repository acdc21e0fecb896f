#pragma once

// A loopback HTTP server that plays a Duet board: every connection is
// served on a thread of its own, request after request (kept alive), by
// one handler that sees the request line and the body and gives a status
// and a body. Every wait is bounded so that a failing test never hangs.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/resolve.hpp"
#include "platform/tcp_listener.hpp"
#include "platform/tcp_stream.hpp"

namespace vemro::duet::testing {

struct BoardRequest {
  std::string line;  // "GET /rr_model?key=state&flags=d99vn HTTP/1.1"
  std::string head;  // the whole head
  std::string body;
};

class BoardServer {
 public:
  using Handler = std::function<std::pair<int, std::string>(const BoardRequest&)>;

  explicit BoardServer(Handler handler) : handler_(std::move(handler)) {
    auto listener = platform::TcpListener::bind(platform::SocketAddress::loopback_v4(0));
    if (!listener) return;
    listener_ = std::move(*listener);
    port_ = listener_.local_address()->port;
    thread_ = std::thread([this] { accept_loop(); });
  }

  ~BoardServer() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    for (std::thread& t : connections_) t.join();
  }

  std::uint16_t port() const { return port_; }

  std::vector<BoardRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Request lines whose target starts with `prefix`.
  std::vector<BoardRequest> matching(std::string_view prefix) const {
    std::vector<BoardRequest> found;
    std::string target = " ";
    target += prefix;
    for (BoardRequest& r : requests()) {
      if (r.line.find(target) != std::string::npos) found.push_back(std::move(r));
    }
    return found;
  }
  // Waits (bounded) until `count` such requests have come.
  bool wait_for(std::string_view prefix, std::size_t count = 1, int bound_ms = 5000) const {
    for (int waited = 0; waited < bound_ms; waited += 2) {
      if (matching(prefix).size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      auto accepted = listener_.accept(5);
      if (!accepted) continue;
      connections_.emplace_back([this, stream = std::move(accepted->stream)]() mutable { serve(std::move(stream)); });
    }
  }

  void serve(platform::TcpStream stream) {
    stream.set_read_timeout(50);
    std::string pending;
    char buffer[65536];
    for (int idle = 0; !stopping_ && idle < 200;) {
      std::size_t end = pending.find("\r\n\r\n");
      std::size_t size = 0;
      if (end != std::string::npos) {
        size = end + 4;
        const std::string_view head(pending.data(), end);
        if (const auto at = head.find("Content-Length: "); at != std::string_view::npos) {
          size += std::stoul(std::string(head.substr(at + 16)));
        }
      }
      if (end == std::string::npos || pending.size() < size) {
        auto count = stream.read(std::span(reinterpret_cast<std::uint8_t*>(buffer), sizeof buffer));
        if (count && *count == 0) return;  // closed by the client
        if (!count) {
          ++idle;
          continue;
        }
        idle = 0;
        pending.append(buffer, *count);
        continue;
      }
      BoardRequest request{pending.substr(0, pending.find("\r\n")), pending.substr(0, end),
                           pending.substr(end + 4, size - end - 4)};
      pending.erase(0, size);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      auto [status, body] = handler_(request);
      if (status == 0) return;  // drop the connection without an answer
      (void)stream.write_all(fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\n\r\n{}", status, body.size(), body));
    }
  }

  Handler handler_;
  platform::TcpListener listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::list<std::thread> connections_;  // touched by the accept thread, then the destructor
  mutable std::mutex mutex_;
  std::vector<BoardRequest> requests_;
};

}  // namespace vemro::duet::testing
