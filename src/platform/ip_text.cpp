#include "platform/ip_text.hpp"

#include <arpa/inet.h>

#include <cstring>
#include <string>

namespace vemro::platform {

std::optional<SocketAddress> parse_ip_address(std::string_view text) {
  // inet_pton reads a C string: a text with a NUL inside is no address.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string c_text(text);
  SocketAddress address;
  if (::inet_pton(AF_INET, c_text.c_str(), address.bytes.data()) == 1) {
    address.family = SocketAddress::Family::V4;
    return address;
  }
  if (::inet_pton(AF_INET6, c_text.c_str(), address.bytes.data()) == 1) {
    address.family = SocketAddress::Family::V6;
    return address;
  }
  return std::nullopt;
}

}  // namespace vemro::platform
