/*
 * Builds the client's WebSocket upgrade request and checks the server's answer to it. The same key
 * must be given to both steps, because the answer is compared with a value derived from that key.
 */
#include "net/ws_handshake.hpp"

#include <fmt/format.h>

#include "base/ascii_case.hpp"
#include "i18n/text.hpp"
#include "i18n/trim.hpp"
#include "net/base64.hpp"
#include "net/sha1.hpp"

namespace vemro::net::ws {

using base::equals_ignoring_ascii_case;

namespace {

constexpr std::string_view kAcceptSuffix = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

}  // namespace

std::string handshake_request(std::string_view path, std::string_view host_value, std::string_view key,
                              std::optional<std::string_view> subprotocol) {
  std::string request = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: {}\r\nSec-WebSocket-Version: 13\r\n",
      path, host_value, key);
  if (subprotocol) {
    fmt::format_to(std::back_inserter(request), "Sec-WebSocket-Protocol: {}\r\n", *subprotocol);
  }
  // The blank line ends the request head; without it the server would go on waiting for headers.
  request += "\r\n";
  return request;
}

std::string accept_key(std::string_view key) {
  std::string material(i18n::trim(key));
  material += kAcceptSuffix;
  // The hash covers the key as text, without decoding its base64; the 20-byte digest becomes 28
  // characters.
  return base64::encode(sha1::digest(material));
}

std::expected<void, std::string> check_handshake(const HttpResponse& response, std::string_view key) {
  if (response.status != 101) {
    return std::unexpected(i18n::format(
        "le serveur refuse le WebSocket (réponse HTTP {}) : vérifiez l'adresse et le port",
        "the server refuses the WebSocket (HTTP response {}): check the address and the port", response.status));
  }
  const auto upgrade = response.header("upgrade");
  const auto accept = response.header("sec-websocket-accept");
  // The protocol name may come in any case, but base64 is case-sensitive, so the accept value must
  // match exactly. A missing header fails like a wrong one.
  if (!upgrade || !equals_ignoring_ascii_case(*upgrade, "websocket") || !accept || *accept != accept_key(key)) {
    return std::unexpected(i18n::text_string("poignée de main WebSocket invalide", "invalid WebSocket handshake"));
  }
  return {};
}

}  // namespace vemro::net::ws
