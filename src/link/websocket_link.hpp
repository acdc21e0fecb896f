#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "link/transport.hpp"
#include "net/ws_frame.hpp"
#include "platform/io_error.hpp"
#include "platform/tcp_stream.hpp"

namespace vemro::link {

// A machine behind a WebSocket server on its board (FluidNC). Every write
// is one masked binary frame. Reads take the payloads of binary and text
// frames, drop the board's own text notices ("currentID:0", "PING"…),
// answer pings at once and fail on a close; payload bytes that did not fit
// the reader's buffer are handed out first, without touching the socket.
// Masks come from the system's random source. Discarding the link sends a
// close frame, without waiting for room, and closes the socket.
class WebSocketLink final : public Transport {
 public:
  static constexpr std::uint32_t kReadWaitMs = 5;
  static constexpr std::size_t kReceiveSize = 4096;

  // `received`: bytes that came behind the handshake's answer.
  WebSocketLink(platform::TcpStream stream, std::vector<std::uint8_t> received);
  ~WebSocketLink() override;
  WebSocketLink(WebSocketLink&&) = default;
  WebSocketLink& operator=(WebSocketLink&&) = delete;

  platform::IoResult<std::size_t> read(std::span<char> buffer) override;
  platform::IoResult<void> write_all(std::string_view bytes) override;

 private:
  platform::IoResult<void> send_frame(net::WsOpcode opcode, std::span<const std::uint8_t> payload);
  // Takes every complete frame out of received_.
  platform::IoResult<void> take_frames();
  std::size_t hand_out(std::span<char> buffer);

  platform::TcpStream stream_;
  std::vector<std::uint8_t> received_;  // not yet parsed into frames
  std::string pending_;                 // payload bytes not yet read
  std::size_t handed_out_ = 0;          // of pending_
};

}  // namespace vemro::link

namespace vemro::transport {

// The Host value of the opening request: "[host]:port" for an IPv6
// address, else "host:port", the port always written.
std::string websocket_host_value(std::string_view host, std::uint16_t port);

// Connects to the trimmed host and opens the WebSocket at "/" with the
// subprotocol "arduino". A refused or unanswered connection is reworded
// for people; an answer that refuses the WebSocket fails as invalid data.
platform::IoResult<link::WebSocketLink> connect_websocket(std::string_view host, std::uint16_t port,
                                                          std::chrono::milliseconds timeout);

}  // namespace vemro::transport
