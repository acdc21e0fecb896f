#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_response.hpp"

namespace vemro::net::ws {

// The opening request of a WebSocket (version 13), ready to write; the
// subprotocol line only when one is given. Nothing else is sent (no Origin).
std::string handshake_request(std::string_view path, std::string_view host_value, std::string_view key,
                              std::optional<std::string_view> subprotocol);

// The Sec-WebSocket-Accept value that a server must answer to `key`:
// base64 of the SHA-1 of the trimmed key and the protocol's fixed suffix.
std::string accept_key(std::string_view key);

// Success when the answer switches protocols to "websocket" with exactly
// the accept value of `key`; otherwise a text for people.
std::expected<void, std::string> check_handshake(const HttpResponse& response, std::string_view key);

}  // namespace vemro::net::ws
