#pragma once

#include <optional>
#include <string>

namespace vemro::announce {

// The computer's IPv4 address on the workshop network, in dotted decimal:
// the address the system would send from towards 10.254.254.254 (nothing
// is sent). None without such a route, or when that address is not a
// local-network one (a public address is never printed for the pendant).
std::optional<std::string> local_ipv4();

}  // namespace vemro::announce
