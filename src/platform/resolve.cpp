/*
 * Turns host names and literals into SocketAddress values through getaddrinfo and formats such
 * values as text. resolve converts the system's entries with os::from_sockaddr, while to_string
 * builds on host_text and adds the port.
 */
#include "platform/resolve.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/tcp_os.hpp"

namespace vemro::platform {

SocketAddress SocketAddress::v4(std::array<std::uint8_t, 4> octets, std::uint16_t port) {
  SocketAddress address;
  address.family = Family::V4;
  // The other 12 bytes stay zero, so that the defaulted comparison, which looks at all 16, finds
  // equal IPv4 addresses equal.
  std::memcpy(address.bytes.data(), octets.data(), octets.size());
  address.port = port;
  return address;
}

SocketAddress SocketAddress::v6(const std::array<std::uint8_t, 16>& octets, std::uint16_t port) {
  SocketAddress address;
  address.family = Family::V6;
  address.bytes = octets;
  address.port = port;
  return address;
}

SocketAddress SocketAddress::loopback_v6(std::uint16_t port) {
  std::array<std::uint8_t, 16> octets{};
  octets[15] = 1;
  return v6(octets, port);
}

std::string SocketAddress::host_text() const {
  char text[INET6_ADDRSTRLEN] = {};
  const int af = family == Family::V4 ? AF_INET : AF_INET6;
  inet_ntop(af, bytes.data(), text, sizeof text);
  std::string host(text);
  if (family == Family::V6 && scope_id != 0) {
    // The zone is written as its number, not as an interface name: fe80::1 with scope 2 gives
    // fe80::1%2.
    host += '%';
    host += std::to_string(scope_id);
  }
  return host;
}

std::string SocketAddress::to_string() const {
  std::string text;
  // Brackets keep the colons of an IPv6 address apart from the one before the port.
  if (family == Family::V6) text += '[';
  text += host_text();
  if (family == Family::V6) text += ']';
  text += ':';
  text += std::to_string(port);
  return text;
}

IoResult<std::vector<SocketAddress>> resolve(std::string_view host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Fixing the socket type keeps the resolver from returning the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  const std::string node(host);
  const std::string service = std::to_string(port);
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(node.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    // With EAI_SYSTEM the real reason is in errno, so its text is used instead of the resolver's
    // general one.
    if (rc == EAI_SYSTEM) return std::unexpected(IoError{IoKind::NotFound, io_error_from_errno(errno).text});
    return std::unexpected(IoError{IoKind::NotFound, gai_strerror(rc)});
  }
  // Frees the whole chain on return; the loop below only walks it.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, freeaddrinfo);
  std::vector<SocketAddress> addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    sockaddr_storage storage{};
    std::memcpy(&storage, entry->ai_addr, entry->ai_addrlen);
    addresses.push_back(os::from_sockaddr(storage));
  }
  return addresses;
}

}  // namespace vemro::platform
