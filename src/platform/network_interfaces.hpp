#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/io_error.hpp"
#include "platform/resolve.hpp"

namespace vemro::platform {

// One address of an interface with the length of its network prefix, so
// that a peer can be told to be on the same link or not.
struct InterfaceAddress {
  SocketAddress address;  // port 0; IPv6 link-local addresses carry their zone
  std::uint8_t prefix_length = 0;

  // True when `peer` lies in this address's network (same family, same
  // first prefix_length bits).
  bool same_network(const SocketAddress& peer) const;

  bool operator==(const InterfaceAddress&) const = default;
};

struct NetworkInterface {
  std::string name;
  std::uint32_t index = 0;
  bool up = false;
  bool loopback = false;
  bool multicast = false;
  std::vector<InterfaceAddress> addresses;

  bool operator==(const NetworkInterface&) const = default;
};

// The computer's interfaces with their IPv4 and IPv6 addresses, in the
// system's order (ascending index on Linux).
IoResult<std::vector<NetworkInterface>> network_interfaces();

}  // namespace vemro::platform
