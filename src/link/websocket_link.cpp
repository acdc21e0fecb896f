#include "link/websocket_link.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/ascii_case.hpp"
#include "i18n/text.hpp"
#include "i18n/trim.hpp"
#include "link/tcp_link.hpp"
#include "net/base64.hpp"
#include "net/http_response.hpp"
#include "net/ws_handshake.hpp"
#include "platform/random_bytes.hpp"

namespace vemro::link {

using net::WsOpcode;
using platform::IoError;
using platform::IoKind;
using platform::IoResult;

namespace {

// Text frames that the board sends of its own accord; they are no reply.
// FluidNC opens with "currentID:N" (no line end: it would be glued to the
// next line) and keeps the socket alive with "PING"; its web interface's
// firmware writes the ids in capitals, with an underscore.
constexpr std::array<std::string_view, 5> kBoardNotices = {"currentID:", "activeID:", "CURRENT_ID:", "ACTIVE_ID:",
                                                           "DHT:"};

bool is_board_notice(std::span<const std::uint8_t> payload) {
  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  if (text == "PING" || text.starts_with("PING:")) return true;
  return std::ranges::any_of(kBoardNotices, [&](std::string_view notice) {
    return base::starts_with_ignoring_ascii_case(text, notice);
  });
}

// A mask key from the system's random source: masks exist so that no one
// on the path can predict what a frame looks like on the wire.
IoResult<std::array<std::uint8_t, 4>> random_mask() {
  std::array<std::uint8_t, 4> mask{};
  if (auto filled = platform::random_bytes(mask); !filled) return std::unexpected(filled.error());
  return mask;
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

WebSocketLink::WebSocketLink(platform::TcpStream stream, std::vector<std::uint8_t> received)
    : stream_(std::move(stream)), received_(std::move(received)) {}

WebSocketLink::~WebSocketLink() {
  if (!stream_.is_open()) return;  // moved from
  // Only what the socket takes at once: a stalled board must not hold up
  // the thread that closes the link.
  stream_.set_write_timeout(0);
  (void)send_frame(WsOpcode::Close, {});
}

IoResult<void> WebSocketLink::send_frame(WsOpcode opcode, std::span<const std::uint8_t> payload) {
  const auto mask = random_mask();
  if (!mask) return std::unexpected(mask.error());
  return stream_.write_all(net::ws::write_frame(opcode, payload, *mask));
}

IoResult<void> WebSocketLink::write_all(std::string_view bytes) {
  return send_frame(WsOpcode::Binary, as_bytes(bytes));
}

IoResult<std::size_t> WebSocketLink::read(std::span<char> buffer) {
  if (handed_out_ < pending_.size()) return hand_out(buffer);
  std::array<std::uint8_t, kReceiveSize> chunk{};
  const auto count = stream_.read(chunk);
  if (count) {
    if (*count == 0) return std::unexpected(transport::closed_by_machine());
    received_.insert(received_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*count));
  } else if (transport::is_closed(count.error())) {
    return std::unexpected(transport::closed_by_machine());
  } else if (const IoKind kind = count.error().kind;
             kind != IoKind::WouldBlock && kind != IoKind::TimedOut && kind != IoKind::Interrupted) {
    return std::unexpected(count.error());
  }
  if (auto taken = take_frames(); !taken) return std::unexpected(std::move(taken.error()));
  return hand_out(buffer);
}

IoResult<void> WebSocketLink::take_frames() {
  for (;;) {
    auto frame = net::ws::parse_frame(received_);
    if (!frame) return std::unexpected(IoError{IoKind::InvalidData, std::move(frame.error())});
    if (!*frame) return {};
    const auto& payload = (*frame)->payload;
    switch ((*frame)->opcode) {
      case WsOpcode::Text:
        if (is_board_notice(payload)) break;
        [[fallthrough]];
      case WsOpcode::Binary:
      case WsOpcode::Continuation: pending_.append(payload.begin(), payload.end()); break;
      case WsOpcode::Close: return std::unexpected(transport::closed_by_machine());
      case WsOpcode::Ping:
        if (auto pong = send_frame(WsOpcode::Pong, payload); !pong) return pong;
        break;
      case WsOpcode::Pong: break;
    }
  }
}

std::size_t WebSocketLink::hand_out(std::span<char> buffer) {
  const std::size_t count = std::min(buffer.size(), pending_.size() - handed_out_);
  std::copy_n(pending_.data() + handed_out_, count, buffer.data());
  handed_out_ += count;
  if (handed_out_ == pending_.size()) {
    pending_.clear();
    handed_out_ = 0;
  }
  return count;
}

}  // namespace vemro::link

namespace vemro::transport {

using platform::IoError;
using platform::IoKind;

namespace {

constexpr std::string_view kPath = "/";
constexpr std::string_view kSubprotocol = "arduino";

// 16 bytes from the system's random source, in base64.
platform::IoResult<std::string> random_key() {
  std::array<std::uint8_t, 16> bytes{};
  if (auto filled = platform::random_bytes(bytes); !filled) return std::unexpected(filled.error());
  return net::base64::encode(bytes);
}

}  // namespace

std::string websocket_host_value(std::string_view host, std::uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

platform::IoResult<link::WebSocketLink> connect_websocket(std::string_view host, std::uint16_t port,
                                                          std::chrono::milliseconds timeout) {
  auto stream = connect_explained(
      host, port, timeout,
      {[](std::string_view host, std::uint16_t port) {
         return i18n::format(
             "connexion refusée par {}:{} : le WebSocket de FluidNC est-il ouvert sur ce port (81 en général) ?",
             "connection refused by {}:{}: is FluidNC's WebSocket open on this port (usually 81)?", host, port);
       },
       [](std::string_view host, std::uint16_t port) {
         return i18n::format("pas de réponse de {}:{} : la carte est-elle allumée et sur le même réseau ?",
                             "no answer from {}:{}: is the board powered on and on the same network?", host, port);
       }});
  if (!stream) return std::unexpected(std::move(stream.error()));
  const std::string_view trimmed = i18n::trim(host);
  const auto key = random_key();
  if (!key) return std::unexpected(key.error());
  const std::string request =
      net::ws::handshake_request(kPath, websocket_host_value(trimmed, port), *key, kSubprotocol);
  if (auto sent = stream->write_all(request); !sent) return std::unexpected(sent.error());

  // The answer's head only: frames the board sends right behind it stay in
  // the reader's buffer and become the link's first received bytes.
  net::BufferedReader reader(std::move(*stream), net::BufferedReader::kCapacity);
  const auto answer = net::http::read_response(reader, true);
  if (!answer) return std::unexpected(answer.error());
  if (auto accepted = net::ws::check_handshake(*answer, *key); !accepted) {
    return std::unexpected(IoError{IoKind::InvalidData, std::move(accepted.error())});
  }
  std::vector<std::uint8_t> received = reader.take_buffered();
  platform::TcpStream socket = std::move(reader).release();
  socket.set_read_timeout(link::WebSocketLink::kReadWaitMs);
  return link::WebSocketLink(std::move(socket), std::move(received));
}

}  // namespace vemro::transport
