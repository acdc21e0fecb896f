/*
 * Checks how an address typed in various forms is split into host and port, with 80 as the port to
 * fall back on.
 */
#include "net/ws_url.hpp"

#include <gtest/gtest.h>

namespace vemro::net {
namespace {

TEST(WsParseUrl, HostAndPort) {
  struct Case {
    std::string_view address;
    std::string_view host;
    std::uint16_t port;
  };
  // A port counts only if it is a number that fits 16 bits: 65536 does not, so it stays in the
  // host. Without brackets, the colons of an IPv6 address are not taken for a port separator.
  constexpr Case kCases[] = {
      {"192.168.1.20", "192.168.1.20", 80},
      {"  http://192.168.1.20:8080/rr_status ", "192.168.1.20", 8080},
      {"ws://board.local:81", "board.local", 81},
      {"wss://board.local/", "board.local", 80},
      {"[fe80::1]:81", "fe80::1", 81},
      {"[fe80::1]", "fe80::1", 80},
      {"[fe80::1]:x", "fe80::1", 80},
      {"fe80::1", "fe80::1", 80},
      {"board:http", "board:http", 80},
      {"board:", "board:", 80},
      {"board:65536", "board:65536", 80},
      {"HTTP://board", "HTTP:", 80},
      {"", "", 80},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(ws::parse_url(c.address, 80), (WsAddress{std::string(c.host), c.port})) << c.address;
  }
}

}  // namespace
}  // namespace vemro::net
