#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io_error.hpp"

namespace vemro::platform {

// An IPv4 or IPv6 socket address, free of the system's structures so that
// code outside this folder can hold, show and compare it.
struct SocketAddress {
  enum class Family { V4, V6 };

  Family family = Family::V4;
  // Network byte order; an IPv4 address fills the first four bytes.
  std::array<std::uint8_t, 16> bytes{};
  std::uint16_t port = 0;
  std::uint32_t scope_id = 0;  // IPv6 only (link-local zone)

  static SocketAddress v4(std::array<std::uint8_t, 4> octets, std::uint16_t port);
  static SocketAddress v6(const std::array<std::uint8_t, 16>& octets, std::uint16_t port);
  static SocketAddress loopback_v4(std::uint16_t port) { return v4({127, 0, 0, 1}, port); }
  static SocketAddress loopback_v6(std::uint16_t port);

  // "192.168.1.20" or "fe80::1" (with "%zone" when scoped): no port, no brackets.
  std::string host_text() const;
  // "192.168.1.20:80" or "[::1]:80".
  std::string to_string() const;

  bool operator==(const SocketAddress&) const = default;
};

// Resolves a host name or an address literal (IPv4 or IPv6, without
// brackets) and a port into stream socket addresses, IPv4 and IPv6, in the
// resolver's order; a literal gives itself without a look-up. A failure
// has the kind NotFound and the resolver's own text. The list may be empty.
IoResult<std::vector<SocketAddress>> resolve(std::string_view host, std::uint16_t port);

}  // namespace vemro::platform
