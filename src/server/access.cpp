/*
 * Trims and parses the peer's address text, then tests its leading bytes by the IPv4 or the IPv6
 * rule; text that does not parse is not local.
 */
#include "server/access.hpp"

#include <algorithm>
#include <cstdint>

#include "platform/ip_text.hpp"

namespace vemro::access {

namespace {

bool is_local_v4(const std::uint8_t* a) {
  return a[0] == 10 || a[0] == 127 || (a[0] == 169 && a[1] == 254) || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) ||
         (a[0] == 192 && a[1] == 168);
}

bool is_local_v6(const std::array<std::uint8_t, 16>& a) {
  static constexpr std::array<std::uint8_t, 16> kLoopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (a == kLoopback) return true;
  if ((a[0] & 0xFE) == 0xFC) return true;                  // fc00::/7
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return true;  // fe80::/10
  const bool mapped =
      std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; }) && a[10] == 0xFF && a[11] == 0xFF;
  return mapped && is_local_v4(a.data() + 12);
}

}  // namespace

bool is_local_peer(std::string_view address) {
  // Without a '%', find gives npos and the whole text stays. Cutting "[fe80::1%12]" takes the
  // closing bracket too, so each end is stripped on its own.
  address = address.substr(0, address.find('%'));
  while (!address.empty() && (address.front() == '[' || address.front() == ']')) address.remove_prefix(1);
  while (!address.empty() && (address.back() == '[' || address.back() == ']')) address.remove_suffix(1);
  const auto parsed = platform::parse_ip_address(address);
  if (!parsed) return false;
  if (parsed->family == platform::SocketAddress::Family::V4) return is_local_v4(parsed->bytes.data());
  return is_local_v6(parsed->bytes);
}

}  // namespace vemro::access
