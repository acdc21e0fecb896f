#include "hub/local_address.hpp"

#include "server/access.hpp"
#include "platform/route_source.hpp"

namespace vemro::announce {

std::optional<std::string> local_ipv4() {
  // A private address that no one answers but that the default route
  // covers: the source the system picks for it is the computer's address
  // on the network that leads out.
  const auto source = platform::route_source(platform::SocketAddress::v4({10, 254, 254, 254}, 1));
  if (!source || *source == platform::SocketAddress::v4({0, 0, 0, 0}, 0)) return std::nullopt;
  std::string text = source->host_text();
  if (!access::is_local_peer(text)) return std::nullopt;
  return text;
}

}  // namespace vemro::announce
