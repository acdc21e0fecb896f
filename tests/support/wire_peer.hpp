#pragma once

// The controller's end of a real wire, played by a thread: the machine
// side of a pseudo-terminal, or a TCP connection accepted on loopback.
// Each turn the thread reads what the link wrote (waiting about 1 ms),
// records it with its arrival time, and lets a responder answer; the
// responder is also called when nothing came, so that a simulated
// controller can let time pass. Every wait is bounded.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "link/memory_transport.hpp"
#include "platform/tcp_listener.hpp"
#include "platform/tcp_stream.hpp"
#include "support/pseudo_terminal.hpp"

namespace vemro::testing {

// One end of a byte stream.
class Wire {
 public:
  virtual ~Wire() = default;
  // What arrived within about `wait_ms` (possibly nothing); none once the
  // other end has gone.
  virtual std::optional<std::string> read(int wait_ms) = 0;
  virtual void write(std::string_view bytes) = 0;
  // This end goes.
  virtual void close() = 0;
};

// The machine's side of a pseudo-terminal.
class PtyWire final : public Wire {
 public:
  explicit PtyWire(PseudoTerminal& pty) : pty_(&pty) {}
  std::optional<std::string> read(int wait_ms) override { return pty_->read(wait_ms); }
  void write(std::string_view bytes) override { pty_->write(bytes); }
  void close() override { pty_->close_machine_side(); }

 private:
  PseudoTerminal* pty_;
};

// An accepted TCP connection.
class SocketWire final : public Wire {
 public:
  explicit SocketWire(platform::TcpStream stream) : stream_(std::move(stream)) {}
  std::optional<std::string> read(int wait_ms) override {
    stream_.set_read_timeout(static_cast<std::uint32_t>(wait_ms));
    std::string got;
    for (;;) {
      char buffer[4096];
      const auto count = stream_.read(std::span(reinterpret_cast<std::uint8_t*>(buffer), sizeof buffer));
      if (count && *count > 0) {
        got.append(buffer, *count);
        stream_.set_read_timeout(0);  // then only what is already there
        continue;
      }
      if (!got.empty()) return got;
      if ((count && *count == 0) || (!count && count.error().kind != platform::IoKind::TimedOut)) return std::nullopt;
      return got;
    }
  }
  void write(std::string_view bytes) override { (void)stream_.write_all(bytes); }
  void close() override { stream_.close(); }

 private:
  platform::TcpStream stream_;
};

// Answers what the link wrote (possibly nothing) by appending to `reply`;
// link::instant_grbl() is one.
using Responder = link::MemoryPeer::Responder;

class WirePeer {
 public:
  using Clock = std::chrono::steady_clock;
  using Connect = std::function<std::unique_ptr<Wire>()>;

  // Serves the wire that `connect` gives (on the peer's thread; none:
  // nothing to serve).
  WirePeer(Connect connect, Responder responder)
      : responder_(std::move(responder)), thread_([this, connect = std::move(connect)] { serve(connect); }) {}

  // Plays the machine on a pseudo-terminal.
  static std::unique_ptr<WirePeer> on_pty(PseudoTerminal& pty, Responder responder) {
    return std::make_unique<WirePeer>([&pty] { return std::make_unique<PtyWire>(pty); }, std::move(responder));
  }

  ~WirePeer() { stop(); }
  WirePeer(const WirePeer&) = delete;
  WirePeer& operator=(const WirePeer&) = delete;

  // Everything the link wrote so far.
  std::string received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  // Waits until what the link wrote satisfies `done`, at most `timeout`.
  bool wait_received(const std::function<bool(std::string_view)>& done, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(received_); });
  }
  // When each byte of that value arrived.
  std::vector<Clock::time_point> arrivals_of(char byte) const {
    std::lock_guard lock(mutex_);
    std::vector<Clock::time_point> times;
    for (std::size_t chunk = 0; chunk < chunk_starts_.size(); ++chunk) {
      const std::size_t end = chunk + 1 < chunk_starts_.size() ? chunk_starts_[chunk + 1] : received_.size();
      const auto first = received_.begin() + static_cast<std::ptrdiff_t>(chunk_starts_[chunk]);
      const auto count = std::count(first, received_.begin() + static_cast<std::ptrdiff_t>(end), byte);
      times.insert(times.end(), static_cast<std::size_t>(count), chunk_times_[chunk]);
    }
    return times;
  }
  // Sends bytes of its own to the link.
  void send(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    outgoing_ += bytes;
  }
  // Waits until the link's end of the wire has gone (everything it wrote
  // before is then received), at most `timeout`.
  bool wait_ended(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return ended_; });
  }
  // The machine goes: its end of the wire closes.
  void hang_up() { hang_up_ = true; }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void serve(const Connect& connect) {
    std::unique_ptr<Wire> wire = connect();
    if (!wire) return;
    std::string reply;
    while (!stop_) {
      if (hang_up_) {
        wire->close();
        return;
      }
      const auto got = wire->read(1);
      if (!got) {
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
        return;
      }
      reply.clear();
      {
        std::lock_guard lock(mutex_);
        if (!got->empty()) {
          chunk_starts_.push_back(received_.size());
          chunk_times_.push_back(Clock::now());
          received_ += *got;
          changed_.notify_all();
        }
        reply.swap(outgoing_);
      }
      if (responder_) responder_(*got, reply);
      if (!reply.empty()) wire->write(reply);
    }
  }

  Responder responder_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string received_;
  std::vector<std::size_t> chunk_starts_;
  std::vector<Clock::time_point> chunk_times_;
  std::string outgoing_;
  bool ended_ = false;
  std::atomic<bool> hang_up_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: started once everything above is ready
};

// A machine on a loopback TCP port: the first connection made to it is
// served by a WirePeer.
class LoopbackMachine {
 public:
  explicit LoopbackMachine(Responder responder) {
    auto listener = platform::TcpListener::bind(platform::SocketAddress::loopback_v4(0));
    if (!listener) return;
    listener_ = std::move(*listener);
    port_ = listener_.local_address()->port;
    peer_ = std::make_unique<WirePeer>(
        [this]() -> std::unique_ptr<Wire> {
          // Accepts in short waits so that a test that never connects ends.
          for (int tries = 0; tries < 1000; ++tries) {
            if (auto accepted = listener_.accept(10)) return std::make_unique<SocketWire>(std::move(accepted->stream));
            if (stopping_) return nullptr;
          }
          return nullptr;
        },
        std::move(responder));
  }
  ~LoopbackMachine() {
    stopping_ = true;
    peer_.reset();
  }

  bool ok() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  WirePeer& peer() { return *peer_; }

 private:
  platform::TcpListener listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::unique_ptr<WirePeer> peer_;
};

}  // namespace vemro::testing
