#pragma once

#include <string_view>

namespace vemro::access {

// Whether an address text names a peer on a local network: IPv4 10/8,
// 127/8, 169.254/16, 172.16/12, 192.168/16; IPv6 ::1, fc00::/7, fe80::/10,
// and IPv4-mapped addresses by the IPv4 rule. A zone ("%12") and brackets
// around the address are ignored; a port, a name or anything else is not
// local.
bool is_local_peer(std::string_view address);

}  // namespace vemro::access
