#pragma once

#include <cstdint>
#include <span>
#include <string>

// Base64 with the standard alphabet and "=" padding (RFC 4648).
namespace vemro::net::base64 {

std::string encode(std::span<const std::uint8_t> bytes);

}  // namespace vemro::net::base64
