#pragma once

#include "platform/io_error.hpp"
#include "platform/resolve.hpp"

namespace vemro::platform {

// The local address (port 0) from which the system would send a UDP
// datagram to `destination`, as its routes choose it. Nothing is sent:
// a socket bound to the wildcard address of the destination's family is
// only connected, then asked for its own address.
IoResult<SocketAddress> route_source(const SocketAddress& destination);

}  // namespace vemro::platform
