#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "link/transport.hpp"
#include "platform/io_error.hpp"
#include "platform/tcp_stream.hpp"

namespace vemro::link {

// A machine on a plain TCP connection (a network controller's serial
// bridge). It negotiates nothing and hands on every byte as it came, Telnet
// commands included: the driver removes those. Reads wait at most 5 ms; a
// send that stays blocked for 2 s fails.
class TcpLink final : public Transport {
 public:
  static constexpr std::uint32_t kReadWaitMs = 5;
  static constexpr std::uint32_t kSendTimeoutMs = 2000;

  explicit TcpLink(platform::TcpStream stream) : stream_(std::move(stream)) {}

  // 0 when nothing arrived within the wait; a peer that closed fails with
  // "connection closed by the machine".
  platform::IoResult<std::size_t> read(std::span<char> buffer) override;
  platform::IoResult<void> write_all(std::string_view bytes) override;

 private:
  platform::TcpStream stream_;
};

}  // namespace vemro::link

namespace vemro::transport {

// The failure of a peer that went away: connection aborted, "connection
// closed by the machine", in the language of the moment.
platform::IoError closed_by_machine();

// Whether a failed receive means that the peer is gone.
bool is_closed(const platform::IoError& error);

// What people are told, given the host and the port, when a connection is
// refused and when it is not answered.
struct ConnectTexts {
  std::string (*refused)(std::string_view host, std::uint16_t port);
  std::string (*silent)(std::string_view host, std::uint16_t port);
};

// Connects to the trimmed host, trying every address it resolves to, with
// the time-out for reads and writes and no-delay on. A refused or
// unanswered connection gets its text, the kind kept; other failures pass.
platform::IoResult<platform::TcpStream> connect_explained(std::string_view host, std::uint16_t port,
                                                          std::chrono::milliseconds timeout, ConnectTexts texts);

// Connects to the trimmed host (every address it resolves to, in turn)
// with the link's read wait and send time-out, no-delay on. A refused or
// unanswered connection is reworded for people, its kind kept.
platform::IoResult<platform::TcpStream> connect_tcp(std::string_view host, std::uint16_t port,
                                                    std::chrono::milliseconds timeout);

}  // namespace vemro::transport
