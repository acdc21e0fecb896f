/*
 * Plays the server's end of a WebSocket connection, working on bytes and times handed in by the
 * caller. receive first gathers the HTTP request and answers it through upgrade, then takes frames
 * apart into text for the board and replies for the client. push_status and send do nothing until
 * that handshake has succeeded, nor after the connection has closed; a closed connection stays
 * closed.
 */
#include "virtual/fluidnc_websocket.hpp"

#include <span>

#include <fmt/format.h>

#include "base/ascii_case.hpp"
#include "i18n/trim.hpp"
#include "net/ws_frame.hpp"
#include "net/ws_handshake.hpp"
#include "virtual/cnc_sim.hpp"

namespace vemro::virt {

namespace {

using net::WsOpcode;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void append_frame(std::string& out, WsOpcode opcode, std::string_view payload) {
  const auto frame = net::ws::write_frame(opcode, bytes_of(payload), std::nullopt);
  out.append(frame.begin(), frame.end());
}

// The value of the request's `name` header, or empty.
std::string_view header(std::string_view request, std::string_view name) {
  // Starting at the first line end skips the request line. The first header that matches wins, and
  // the blank line at the end has no colon and so is passed over.
  std::size_t at = request.find("\r\n");
  while (at != std::string_view::npos && at + 2 < request.size()) {
    const std::size_t start = at + 2;
    const std::size_t end = request.find("\r\n", start);
    const std::string_view line = request.substr(start, end - start);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && base::equals_ignoring_ascii_case(line.substr(0, colon), name)) {
      return i18n::trim(line.substr(colon + 1));
    }
    at = end;
  }
  return {};
}

}  // namespace

// Sets refused only when it turns the request down, so the caller must pass it in as false.
std::string FluidNcWebSocket::upgrade(std::string_view request, double now_ms, bool& refused) {
  const std::string_view key = header(request, "Sec-WebSocket-Key");
  if (!request.starts_with("GET / ") || key.empty()) {
    refused = true;
    return "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
  }
  std::string out = fmt::format(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: {}\r\nSec-WebSocket-Protocol: arduino\r\n\r\n",
      net::ws::accept_key(key));
  // The web interface's client number, sent before anything else and with
  // no line end, then the first keepalive.
  append_frame(out, WsOpcode::Text, "currentID:0");
  append_frame(out, WsOpcode::Text, kPing);
  open_ = true;
  // The first status is due at once, but the next ping only after a full period, as one has just
  // been written.
  next_status_ms_ = now_ms;
  next_ping_ms_ = now_ms + ping_period_ms_;
  return out;
}

FluidNcWebSocket::Received FluidNcWebSocket::receive(std::string_view bytes, double now_ms) {
  Received received;
  if (closed_) {
    received.closed = true;
    return received;
  }
  if (!open_) {
    request_.append(bytes);
    const std::size_t end = request_.find("\r\n\r\n");
    if (end == std::string::npos) return received;
    bool refused = false;
    received.reply = upgrade(std::string_view(request_).substr(0, end + 4), now_ms, refused);
    // Bytes behind the blank line are already frames and must not be lost. The view now leads into
    // request_, so they are copied to pending_ below before request_ is cleared.
    bytes = std::string_view(request_).substr(end + 4);
    if (refused) {
      closed_ = received.closed = true;
      return received;
    }
  }
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  request_.clear();
  while (true) {
    // No result at all means broken framing and closes the connection; an empty one means the
    // frame is still incomplete, and pending_ keeps its bytes for the next call.
    auto parsed = net::ws::parse_frame(pending_);
    if (!parsed) {
      closed_ = received.closed = true;
      return received;
    }
    if (!*parsed) return received;
    const net::WsFrame& frame = **parsed;
    const std::string_view payload(reinterpret_cast<const char*>(frame.payload.data()), frame.payload.size());
    switch (frame.opcode) {
      case WsOpcode::Text:
      case WsOpcode::Binary:
      // Message borders are dropped: the payloads simply join into one stream, so a command split
      // over two frames arrives whole.
      case WsOpcode::Continuation: received.for_board.append(payload); break;
      case WsOpcode::Ping: append_frame(received.reply, WsOpcode::Pong, payload); break;
      case WsOpcode::Pong: break;
      case WsOpcode::Close:
        // Frames behind the Close are not read, but text gathered before it in this call is still
        // returned.
        append_frame(received.reply, WsOpcode::Close, "");
        closed_ = received.closed = true;
        return received;
    }
  }
}

void FluidNcWebSocket::push_status(CncSim& core, double now_ms) {
  if (!open_ || closed_ || now_ms < next_status_ms_) return;
  // One query however late the call is: with a period of 50 ms, due at 0 and called at 120, it
  // sends a single "?" and is next due at 150.
  core.input("?");
  while (next_status_ms_ <= now_ms) next_status_ms_ += kStatusPeriodMs;
}

std::string FluidNcWebSocket::send(std::string_view output, double now_ms) {
  std::string out;
  if (!open_ || closed_) return out;
  if (!output.empty()) append_frame(out, WsOpcode::Binary, output);
  // Checked even with no output, so an idle connection still gets its keepalive.
  if (now_ms >= next_ping_ms_) {
    append_frame(out, WsOpcode::Text, kPing);
    while (next_ping_ms_ <= now_ms) next_ping_ms_ += ping_period_ms_;
  }
  return out;
}

}  // namespace vemro::virt
