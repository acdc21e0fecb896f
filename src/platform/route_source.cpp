/*
 * Finds the local address for a destination by connecting a UDP socket, which makes the kernel
 * choose a route without sending a packet, and reading the socket's own address back.
 */
#include "platform/route_source.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/tcp_os.hpp"

namespace vemro::platform {

IoResult<SocketAddress> route_source(const SocketAddress& destination) {
  sockaddr_storage target{};
  const socklen_t target_length = os::to_sockaddr(destination, target);
  const int fd = ::socket(target.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return std::unexpected(io_error_from_errno(errno));

  // Copied from the destination to keep its family; the rest is cleared to form the wildcard
  // address.
  SocketAddress any = destination;
  any.bytes = {};
  any.port = 0;
  any.scope_id = 0;
  sockaddr_storage local{};
  const socklen_t local_length = os::to_sockaddr(any, local);
  IoResult<SocketAddress> result;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), local_length) < 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&target), target_length) < 0) {
    result = std::unexpected(io_error_from_errno(errno));
  } else {
    result = os::socket_address(fd, false);
    if (result) result->port = 0;
  }
  // Reached on success and failure alike, after errno has been turned into the result.
  os::close_fd(fd);
  return result;
}

}  // namespace vemro::platform
