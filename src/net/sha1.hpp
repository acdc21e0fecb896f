#pragma once

#include <array>
#include <cstdint>
#include <string_view>

// SHA-1 as FIPS 180-4 publishes it; the WebSocket handshake needs it, and
// nothing here relies on it for security.
namespace vemro::net::sha1 {

std::array<std::uint8_t, 20> digest(std::string_view bytes);

}  // namespace vemro::net::sha1
