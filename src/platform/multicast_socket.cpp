/*
 * Exchanges UDP datagrams with multicast groups through one descriptor per address family, naming
 * the interface per packet instead of tying the socket to one. open sets the options and then
 * binds, join adds memberships, and send and receive carry the interface index in a control
 * message beside the payload. wait_readable polls several sockets together with a wake signal but
 * does not say which became ready, so the caller tries receive on its sockets afterwards. family_,
 * fixed at open, selects the structures and option level used by join and send.
 */
#include "platform/multicast_socket.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/tcp_os.hpp"

namespace vemro::platform {

namespace {

// The largest value that the 8-bit TTL and hop limit fields can hold.
constexpr int kHopLimit = 255;

IoResult<void> set_option(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) < 0) {
    return std::unexpected(io_error_from_errno(errno));
  }
  return {};
}

IoResult<void> configure(int fd, SocketAddress::Family family) {
  // Other responders on the host (the system's own among them) listen on
  // the same port: share it rather than take it.
  if (auto ok = set_option(fd, SOL_SOCKET, SO_REUSEADDR, 1); !ok) return ok;
  // Both sharing options must be in place before open binds the socket, since bind is where the
  // port conflict is decided.
  if (auto ok = set_option(fd, SOL_SOCKET, SO_REUSEPORT, 1); !ok) return ok;
  if (family == SocketAddress::Family::V4) {
    // Asks the kernel to attach the arrival interface and destination to received datagrams.
    // Without it receive finds no matching control message and reports interface 0.
    if (auto ok = set_option(fd, IPPROTO_IP, IP_PKTINFO, 1); !ok) return ok;
    if (auto ok = set_option(fd, IPPROTO_IP, IP_MULTICAST_TTL, kHopLimit); !ok) return ok;
    if (auto ok = set_option(fd, IPPROTO_IP, IP_TTL, kHopLimit); !ok) return ok;
    return set_option(fd, IPPROTO_IP, IP_MULTICAST_LOOP, 1);
  }
  // Keeps IPv4 traffic off the IPv6 socket, so that a separate IPv4 socket can serve the same
  // port.
  if (auto ok = set_option(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1); !ok) return ok;
  if (auto ok = set_option(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1); !ok) return ok;
  if (auto ok = set_option(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, kHopLimit); !ok) return ok;
  if (auto ok = set_option(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, kHopLimit); !ok) return ok;
  return set_option(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 1);
}

SocketAddress wildcard(SocketAddress::Family family, std::uint16_t port) {
  return family == SocketAddress::Family::V4 ? SocketAddress::v4({0, 0, 0, 0}, port) : SocketAddress::v6({}, port);
}

}  // namespace

MulticastSocket::~MulticastSocket() { os::close_fd(std::exchange(fd_, -1)); }

MulticastSocket::MulticastSocket(MulticastSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), family_(other.family_) {}

MulticastSocket& MulticastSocket::operator=(MulticastSocket&& other) noexcept {
  // Without this check a self-move would close the descriptor that the object is meant to keep.
  if (this != &other) {
    os::close_fd(std::exchange(fd_, -1));
    fd_ = std::exchange(other.fd_, -1);
    family_ = other.family_;
  }
  return *this;
}

IoResult<MulticastSocket> MulticastSocket::open(SocketAddress::Family family, std::uint16_t port) {
  MulticastSocket socket;
  socket.family_ = family;
  const int domain = family == SocketAddress::Family::V4 ? AF_INET : AF_INET6;
  socket.fd_ = ::socket(domain, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
  if (socket.fd_ < 0) return std::unexpected(io_error_from_errno(errno));
  // From here on an early return closes the descriptor through the destructor of the local socket.
  if (auto ok = configure(socket.fd_, family); !ok) return std::unexpected(ok.error());
  sockaddr_storage storage{};
  const socklen_t length = os::to_sockaddr(wildcard(family, port), storage);
  if (::bind(socket.fd_, reinterpret_cast<const sockaddr*>(&storage), length) < 0) {
    return std::unexpected(io_error_from_errno(errno));
  }
  return socket;
}

// The group must have the socket's family: family_ alone decides whether 4 or 16 of its bytes are
// read.
IoResult<void> MulticastSocket::join(const SocketAddress& group, std::uint32_t interface_index) {
  int rc = 0;
  if (family_ == SocketAddress::Family::V4) {
    ip_mreqn request{};
    std::memcpy(&request.imr_multiaddr, group.bytes.data(), 4);
    request.imr_ifindex = static_cast<int>(interface_index);
    rc = ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request);
  } else {
    ipv6_mreq request{};
    std::memcpy(&request.ipv6mr_multiaddr, group.bytes.data(), 16);
    request.ipv6mr_interface = interface_index;
    rc = ::setsockopt(fd_, IPPROTO_IPV6, IPV6_JOIN_GROUP, &request, sizeof request);
  }
  // The kernel answers EADDRINUSE when this socket already holds the membership on that interface,
  // which counts as success here.
  if (rc < 0 && errno != EADDRINUSE) return std::unexpected(io_error_from_errno(errno));
  return {};
}

IoResult<void> MulticastSocket::send(std::span<const std::uint8_t> bytes, const SocketAddress& to,
                                     std::uint32_t interface_index) {
  sockaddr_storage storage{};
  const socklen_t length = os::to_sockaddr(to, storage);
  // iovec has no const form, but sendmsg only reads from the buffer, so the caller's bytes stay
  // unchanged.
  iovec part{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
  // The interface rides along as packet information, so that one socket
  // serves every interface without changing its options between sends.
  alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
  msghdr message{};
  message.msg_name = &storage;
  message.msg_namelen = length;
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  cmsghdr* header = reinterpret_cast<cmsghdr*>(control);
  if (family_ == SocketAddress::Family::V4) {
    // The buffer is sized for the larger IPv6 structure, so the length is set to the part that
    // IPv4 really uses: with a 16-byte header, 32 bytes out of 40.
    message.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
    header->cmsg_level = IPPROTO_IP;
    header->cmsg_type = IP_PKTINFO;
    header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    // The address fields stay zero, which leaves the choice of the source address to the system;
    // only the interface is imposed.
    in_pktinfo info{};
    info.ipi_ifindex = static_cast<int>(interface_index);
    std::memcpy(CMSG_DATA(header), &info, sizeof info);
  } else {
    message.msg_controllen = CMSG_SPACE(sizeof(in6_pktinfo));
    header->cmsg_level = IPPROTO_IPV6;
    header->cmsg_type = IPV6_PKTINFO;
    header->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
    in6_pktinfo info{};
    info.ipi6_ifindex = interface_index;
    std::memcpy(CMSG_DATA(header), &info, sizeof info);
  }
  for (;;) {
    if (::sendmsg(fd_, &message, MSG_NOSIGNAL) >= 0) return {};
    // An interrupted call is repeated. A full send buffer comes back as an error, because the
    // socket is non-blocking and nothing here waits for room.
    if (errno != EINTR) return std::unexpected(io_error_from_errno(errno));
  }
}

IoResult<std::optional<Datagram>> MulticastSocket::receive(std::span<std::uint8_t> buffer) {
  sockaddr_storage source{};
  iovec part{buffer.data(), buffer.size()};
  alignas(cmsghdr) std::uint8_t control[256] = {};
  msghdr message{};
  message.msg_name = &source;
  message.msg_namelen = sizeof source;
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t size = 0;
  for (;;) {
    size = ::recvmsg(fd_, &message, 0);
    // Zero is a valid result, an empty datagram, and must not be taken for the end of a stream or
    // for nothing waiting.
    if (size >= 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return std::unexpected(io_error_from_errno(errno));
  }
  Datagram datagram;
  datagram.size = static_cast<std::size_t>(size);
  // The size is what was copied, not what was sent: a 2000-byte datagram read into 1500 bytes
  // gives size 1500 with truncated set, and the other 500 bytes are lost.
  datagram.truncated = (message.msg_flags & MSG_TRUNC) != 0;
  datagram.source = os::from_sockaddr(source);
  datagram.destination.family = family_;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO) {
      in_pktinfo info{};
      // Copied out rather than read in place, since control data is not guaranteed to be aligned
      // for the structure.
      std::memcpy(&info, CMSG_DATA(header), sizeof info);
      datagram.interface_index = static_cast<std::uint32_t>(info.ipi_ifindex);
      // ipi_addr is the destination from the packet's header, so a group address shows up as such;
      // ipi_spec_dst would give the local address instead.
      std::memcpy(datagram.destination.bytes.data(), &info.ipi_addr, 4);
    } else if (header->cmsg_level == IPPROTO_IPV6 && header->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(header), sizeof info);
      datagram.interface_index = info.ipi6_ifindex;
      std::memcpy(datagram.destination.bytes.data(), &info.ipi6_addr, 16);
    }
  }
  return datagram;
}

// Success covers a ready socket, a raised signal, a timeout and an interrupted wait alike. The
// signal is only watched here, not reset.
IoResult<void> MulticastSocket::wait_readable(std::span<MulticastSocket* const> sockets, const WakeSignal& wake,
                                              std::uint32_t timeout_ms) {
  std::vector<pollfd> entries;
  entries.push_back({wake.fd_, POLLIN, 0});
  for (const MulticastSocket* socket : sockets) {
    // Null and closed sockets are skipped, so with none left the call still waits for the signal
    // or the timeout.
    if (socket != nullptr && socket->is_open()) entries.push_back({socket->fd_, POLLIN, 0});
  }
  // poll takes a signed int and waits without end on a negative one: 4294967295 would turn into
  // -1, but is cut to 2147483647 instead.
  const int wait_ms = static_cast<int>(std::min<std::uint32_t>(timeout_ms, INT_MAX));
  if (::poll(entries.data(), entries.size(), wait_ms) < 0 && errno != EINTR) {
    return std::unexpected(io_error_from_errno(errno));
  }
  return {};
}

}  // namespace vemro::platform
