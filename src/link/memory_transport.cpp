/*
 * Joins a MemoryTransport and a MemoryPeer through one shared MemoryWire, which holds a buffer for
 * each direction under a single mutex. What the link writes piles up in from_link and may be
 * answered on the spot by the responder, which fills to_link for the next read. One condition
 * variable wakes both a waiting read and wait_received. Both ends share ownership of the wire, so
 * either may be destroyed first.
 */
#include "link/memory_transport.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace vemro::link {

class MemoryWire {
 public:
  explicit MemoryWire(std::chrono::milliseconds read_timeout) : read_timeout(read_timeout) {}

  const std::chrono::milliseconds read_timeout;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::string to_link;
  std::string from_link;
  std::optional<std::string> read_failure;
  std::optional<std::string> write_failure;
  MemoryPeer::Responder responder;
  // Indexed by byte value, hence the casts to unsigned char: a negative char would index before
  // the array.
  std::optional<MemoryPeer::Clock::time_point> last_write[256];
};

platform::IoResult<std::size_t> MemoryTransport::read(std::span<char> buffer) {
  std::unique_lock lock(wire_->mutex);
  // The predicate sends a wakeup meant for the other direction back to waiting. When the time runs
  // out with nothing sent, the read succeeds with 0 bytes.
  wire_->changed.wait_for(lock, wire_->read_timeout,
                          [&] { return !wire_->to_link.empty() || wire_->read_failure.has_value(); });
  // Tested before the data, so bytes still queued are not delivered once a failure is set, and
  // later reads fail too.
  if (wire_->read_failure) {
    return std::unexpected(platform::IoError{platform::IoKind::ConnectionAborted, *wire_->read_failure});
  }
  const std::size_t n = std::min(buffer.size(), wire_->to_link.size());
  std::memcpy(buffer.data(), wire_->to_link.data(), n);
  wire_->to_link.erase(0, n);
  return n;
}

platform::IoResult<void> MemoryTransport::write_all(std::string_view bytes) {
  std::lock_guard lock(wire_->mutex);
  if (wire_->write_failure) {
    return std::unexpected(platform::IoError{platform::IoKind::ConnectionAborted, *wire_->write_failure});
  }
  const auto now = MemoryPeer::Clock::now();
  for (const char c : bytes) wire_->last_write[static_cast<unsigned char>(c)] = now;
  wire_->from_link.append(bytes);
  // The mutex is held and not recursive: a responder must answer through the buffer it is given
  // and not call the peer's methods that lock.
  if (wire_->responder) wire_->responder(bytes, wire_->to_link);
  wire_->changed.notify_all();
  return {};
}

MemoryPeer::MemoryPeer(std::chrono::milliseconds read_timeout) : wire_(std::make_shared<MemoryWire>(read_timeout)) {}

std::unique_ptr<Transport> MemoryPeer::transport() const { return std::make_unique<MemoryTransport>(wire_); }

void MemoryPeer::send(std::string_view bytes) {
  std::lock_guard lock(wire_->mutex);
  wire_->to_link.append(bytes);
  wire_->changed.notify_all();
}

std::string MemoryPeer::received() const {
  std::lock_guard lock(wire_->mutex);
  return wire_->from_link;
}

std::string MemoryPeer::take_received() {
  std::lock_guard lock(wire_->mutex);
  return std::exchange(wire_->from_link, {});
}

bool MemoryPeer::wait_received(const std::function<bool(std::string_view)>& done,
                               std::chrono::milliseconds timeout) const {
  std::unique_lock lock(wire_->mutex);
  // `done` also runs under the wire's lock, so it must not call back into the peer.
  return wire_->changed.wait_for(lock, timeout, [&] { return done(wire_->from_link); });
}

std::optional<MemoryPeer::Clock::time_point> MemoryPeer::last_write_of(char byte) const {
  std::lock_guard lock(wire_->mutex);
  return wire_->last_write[static_cast<unsigned char>(byte)];
}

void MemoryPeer::fail_reads(std::string text) {
  std::lock_guard lock(wire_->mutex);
  wire_->read_failure = std::move(text);
  // Wakes a read already waiting, so that it fails at once and not after its timeout.
  wire_->changed.notify_all();
}

void MemoryPeer::fail_writes(std::string text) {
  std::lock_guard lock(wire_->mutex);
  wire_->write_failure = std::move(text);
}

void MemoryPeer::set_responder(Responder responder) {
  std::lock_guard lock(wire_->mutex);
  wire_->responder = std::move(responder);
}

MemoryPeer::Responder instant_grbl() {
  // Shared by the copies of the returned function, and kept between calls: "$" in one write and
  // "$\n" in the next still make "$$".
  auto partial = std::make_shared<std::string>();
  return [partial](std::string_view written, std::string& reply) {
    for (const char c : written) {
      // Answered in the middle of a line without ending it: "G0?X1\n" gives a report, then a
      // single ok.
      if (c == '?') {
        reply += "<Idle|MPos:0.000,0.000,0.000|FS:0,0>\r\n";
      } else if (c == '\x18') {
        partial->clear();
        reply += "\r\nGrbl 1.1h ['$' for help]\r\n";
      } else if (c == '\n') {
        if (*partial == "$$") reply += "$130=300.000\r\n$131=300.000\r\n$132=50.000\r\n";
        reply += "ok\r\n";
        partial->clear();
      } else if (static_cast<unsigned char>(c) < 0x80 && c != '\r') {
        *partial += c;
      }
    }
  };
}

}  // namespace vemro::link
