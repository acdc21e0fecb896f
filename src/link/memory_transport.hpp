#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "link/transport.hpp"

// A transport held in memory, for tests and benchmarks: what the link
// writes piles up for the peer, what the peer sends is read by the link.
// The peer's side is thread-safe and can wait for what the link writes.
namespace vemro::link {

class MemoryWire;

class MemoryTransport final : public Transport {
 public:
  explicit MemoryTransport(std::shared_ptr<MemoryWire> wire) : wire_(std::move(wire)) {}
  platform::IoResult<std::size_t> read(std::span<char> buffer) override;
  platform::IoResult<void> write_all(std::string_view bytes) override;

 private:
  std::shared_ptr<MemoryWire> wire_;
};

// The controller's end of the wire.
class MemoryPeer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit MemoryPeer(std::chrono::milliseconds read_timeout = std::chrono::milliseconds(5));

  // The link's end; each call gives a transport on the same wire.
  std::unique_ptr<Transport> transport() const;

  // Bytes for the link to read.
  void send(std::string_view bytes);
  // Everything the link wrote so far, and (take) forgetting it.
  std::string received() const;
  std::string take_received();
  // Waits until what the link wrote (since the last take) satisfies `done`,
  // at most `timeout`; false when it did not.
  bool wait_received(const std::function<bool(std::string_view)>& done, std::chrono::milliseconds timeout) const;
  // When the link last wrote a byte of the given value, if it ever did.
  std::optional<Clock::time_point> last_write_of(char byte) const;
  // The link's next read, or its next write, fails with this text.
  void fail_reads(std::string text);
  void fail_writes(std::string text);
  // Called, under the wire's lock, with each write of the link: a scripted
  // controller can answer at once through the `reply` it is given.
  using Responder = std::function<void(std::string_view written, std::string& reply)>;
  void set_responder(Responder responder);

 private:
  std::shared_ptr<MemoryWire> wire_;
};

// A GRBL controller that answers at once: "ok" to each line, an idle
// report to '?', its greeting after a reset, and a travel for "$$" so that
// jobs can be checked.
MemoryPeer::Responder instant_grbl();

}  // namespace vemro::link
