#pragma once

// A loopback server for the client tests: each accepted connection is
// served, in order, by the next handler of a script; connections beyond
// the script are counted and closed. Every wait is bounded so that a
// failing test never hangs.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/resolve.hpp"
#include "platform/tcp_listener.hpp"
#include "platform/tcp_stream.hpp"

namespace vemro::net::testing {

inline constexpr std::uint32_t kBoundMs = 5000;

class ScriptServer;

// One accepted connection, as a handler sees it.
class Peer {
 public:
  Peer(platform::TcpStream stream, ScriptServer& server) : stream_(std::move(stream)), server_(server) {}

  // Reads one request (head up to the blank line, then a body of its
  // Content-Length) and records it; empty when the client closed first.
  std::string read_request();
  void send(std::string_view bytes) { (void)stream_.write_all(bytes); }
  // Waits until the client closes its side (or the bound passes).
  void wait_for_close();
  void close() { stream_.close(); }
  platform::TcpStream& stream() { return stream_; }

 private:
  bool fill();

  platform::TcpStream stream_;
  ScriptServer& server_;
  std::string pending_;
};

class ScriptServer {
 public:
  using Handler = std::function<void(Peer&)>;

  explicit ScriptServer(std::vector<Handler> script,
                        const platform::SocketAddress& where = platform::SocketAddress::loopback_v4(0))
      : script_(std::move(script)) {
    auto listener = platform::TcpListener::bind(where);
    if (!listener) {
      bind_error_ = listener.error().text;
      return;
    }
    listener_ = std::move(*listener);
    port_ = listener_.local_address()->port;
    thread_ = std::thread([this] { run(); });
  }

  ~ScriptServer() { stop(); }

  bool ok() const { return bind_error_.empty(); }
  const std::string& bind_error() const { return bind_error_; }
  std::uint16_t port() const { return port_; }

  // Ends the server once every connection that was already made has been
  // taken and served; the counts below are final afterwards.
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

  int connections() const { return connections_; }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  friend class Peer;

  void record(std::string request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
  }

  void run() {
    for (;;) {
      auto accepted = listener_.accept(5);
      if (!accepted) {
        if (stopping_) return;
        continue;
      }
      accepted->stream.set_read_timeout(kBoundMs);
      accepted->stream.set_write_timeout(kBoundMs);
      const auto index = static_cast<std::size_t>(connections_++);
      Peer peer(std::move(accepted->stream), *this);
      if (index < script_.size()) script_[index](peer);
    }
  }

  std::vector<Handler> script_;
  platform::TcpListener listener_;
  std::string bind_error_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

inline bool Peer::fill() {
  char buffer[4096];
  auto count = stream_.read(std::span(reinterpret_cast<std::uint8_t*>(buffer), sizeof buffer));
  if (!count || *count == 0) return false;
  pending_.append(buffer, *count);
  return true;
}

inline std::string Peer::read_request() {
  std::size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return {};
  }
  std::size_t size = end + 4;
  const std::string_view head(pending_.data(), end);
  if (const auto at = head.find("Content-Length: "); at != std::string_view::npos) {
    size += std::stoul(std::string(head.substr(at + 16)));
  }
  while (pending_.size() < size) {
    if (!fill()) return {};
  }
  std::string request = pending_.substr(0, size);
  pending_.erase(0, size);
  server_.record(request);
  return request;
}

inline void Peer::wait_for_close() {
  while (fill()) {
  }
}

}  // namespace vemro::net::testing
