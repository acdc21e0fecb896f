#pragma once

#include <optional>
#include <string_view>

#include "platform/resolve.hpp"

namespace vemro::platform {

// An IP address written in its standard text form: IPv4 in dotted decimal
// (four numbers without leading zeros), or IPv6 (with "::" and an IPv4 tail
// allowed), without brackets, port or zone. The port of the result is 0.
std::optional<SocketAddress> parse_ip_address(std::string_view text);

}  // namespace vemro::platform
