#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/io_error.hpp"
#include "platform/resolve.hpp"
#include "platform/wake_signal.hpp"

namespace vemro::platform {

// One datagram taken from a MulticastSocket: its size in the caller's
// buffer, who sent it, to which address it came (a group or one of ours)
// and on which interface.
struct Datagram {
  std::size_t size = 0;
  // The datagram was larger than the buffer and was cut.
  bool truncated = false;
  SocketAddress source;
  SocketAddress destination;  // port 0
  std::uint32_t interface_index = 0;
};

// A UDP socket bound to the wildcard address of one family on a port that
// other programs may share (SO_REUSEADDR and SO_REUSEPORT), for protocols
// that listen to a multicast group on several interfaces. It never blocks:
// receive takes what has arrived, and wait_readable waits, bounded.
// Datagrams leave with a hop limit of 255 and loop back to the host's own
// listeners.
class MulticastSocket {
 public:
  MulticastSocket() = default;
  ~MulticastSocket();
  MulticastSocket(MulticastSocket&& other) noexcept;
  MulticastSocket& operator=(MulticastSocket&& other) noexcept;
  MulticastSocket(const MulticastSocket&) = delete;
  MulticastSocket& operator=(const MulticastSocket&) = delete;

  // Fails when another program holds the port without sharing it.
  static IoResult<MulticastSocket> open(SocketAddress::Family family, std::uint16_t port);

  bool is_open() const { return fd_ >= 0; }
  SocketAddress::Family family() const { return family_; }

  // Joins `group` on one interface. Joining twice is no error.
  IoResult<void> join(const SocketAddress& group, std::uint32_t interface_index);

  // Sends one datagram out of one interface (to a group or to a peer).
  IoResult<void> send(std::span<const std::uint8_t> bytes, const SocketAddress& to, std::uint32_t interface_index);

  // The next waiting datagram, or none when nothing has arrived.
  IoResult<std::optional<Datagram>> receive(std::span<std::uint8_t> buffer);

  // Waits at most timeout_ms until one of the sockets has a datagram or
  // the signal is raised.
  static IoResult<void> wait_readable(std::span<MulticastSocket* const> sockets, const WakeSignal& wake,
                                      std::uint32_t timeout_ms);

 private:
  int fd_ = -1;
  SocketAddress::Family family_ = SocketAddress::Family::V4;
};

}  // namespace vemro::platform
