#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vemro::net {

struct WsAddress {
  std::string host;  // an IPv6 address without brackets
  std::uint16_t port = 0;
  bool operator==(const WsAddress&) const = default;
};

namespace ws {

// Splits a board address written by a user ("192.168.1.20",
// "http://host:8080/path", "[fe80::1]:81") into host and port; a missing or
// unreadable port gives `default_port`. Never fails: an empty text gives an
// empty host.
WsAddress parse_url(std::string_view address, std::uint16_t default_port);

}  // namespace ws
}  // namespace vemro::net
