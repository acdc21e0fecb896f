/*
 * Lists the host's interfaces by folding the flat result of getifaddrs, which has one item per
 * address, into one entry per name. entry_for finds or creates the entry, and the loop in
 * network_interfaces appends the address with a prefix length counted from the netmask.
 * same_network later uses that length to compare a peer with the address bit by bit.
 */
#include "platform/network_interfaces.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/tcp_os.hpp"

namespace vemro::platform {

namespace {

std::uint8_t prefix_length_of(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  const std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
  if (mask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    size = 4;
  } else if (mask->sa_family == AF_INET6) {
    bytes = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    size = 16;
  } else {
    return 0;
  }
  int bits = 0;
  for (std::size_t i = 0; i < size; ++i) bits += std::popcount(bytes[i]);
  return static_cast<std::uint8_t>(bits);
}

// The returned reference points into the list and holds only until the next entry is added. Index
// and flags come from the first item seen under a name.
NetworkInterface& entry_for(std::vector<NetworkInterface>& list, const ifaddrs& item) {
  const std::uint32_t index = ::if_nametoindex(item.ifa_name);
  auto found =
      std::find_if(list.begin(), list.end(), [&](const NetworkInterface& i) { return i.name == item.ifa_name; });
  if (found != list.end()) return *found;
  NetworkInterface fresh;
  fresh.name = item.ifa_name;
  fresh.index = index;
  fresh.up = (item.ifa_flags & IFF_UP) != 0 && (item.ifa_flags & IFF_RUNNING) != 0;
  fresh.loopback = (item.ifa_flags & IFF_LOOPBACK) != 0;
  fresh.multicast = (item.ifa_flags & IFF_MULTICAST) != 0;
  list.push_back(std::move(fresh));
  return list.back();
}

}  // namespace

bool InterfaceAddress::same_network(const SocketAddress& peer) const {
  if (peer.family != address.family) return false;
  const std::size_t size = address.family == SocketAddress::Family::V4 ? 4 : 16;
  // The cap keeps the loop inside the bytes of the family, whatever prefix length was stored.
  const std::size_t bits = std::min<std::size_t>(prefix_length, size * 8);
  for (std::size_t bit = 0; bit < bits; bit += 8) {
    const std::size_t i = bit / 8;
    const std::size_t left = bits - bit;
    // For a /20 the third byte has 4 bits left, so the mask is 0xF0 and the low half of that byte
    // is ignored.
    const std::uint8_t mask = left >= 8 ? 0xFF : static_cast<std::uint8_t>(0xFF << (8 - left));
    if ((peer.bytes[i] & mask) != (address.bytes[i] & mask)) return false;
  }
  return true;
}

IoResult<std::vector<NetworkInterface>> network_interfaces() {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) < 0) return std::unexpected(io_error_from_errno(errno));
  const std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owned(raw, ::freeifaddrs);

  std::vector<NetworkInterface> list;
  for (const ifaddrs* item = raw; item != nullptr; item = item->ifa_next) {
    // The entry is made before the address is looked at, so an interface without any IP address is
    // still listed.
    NetworkInterface& entry = entry_for(list, *item);
    const sockaddr* address = item->ifa_addr;
    if (address == nullptr || (address->sa_family != AF_INET && address->sa_family != AF_INET6)) continue;
    sockaddr_storage storage{};
    const std::size_t size = address->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    std::memcpy(&storage, address, size);
    entry.addresses.push_back({os::from_sockaddr(storage), prefix_length_of(item->ifa_netmask)});
  }
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
  return list;
}

}  // namespace vemro::platform
