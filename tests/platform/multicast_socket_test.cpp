/*
 * Exercises multicast sockets and the list of network interfaces against the real system, using
 * the loopback so that no outside network is needed. The interface list supplies the index with
 * which a socket joins a group and a sender picks its way out; a received datagram must then
 * report that same group and index. The other tests cover the comparison of network prefixes, a
 * port held by someone else and a wait cut short by a signal.
 */
#include "platform/multicast_socket.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>

#include "platform/network_interfaces.hpp"

namespace vemro::platform {
namespace {

// Not the multicast DNS port: these tests must not meet a responder.
constexpr std::uint16_t kTestPort = 53535;

TEST(NetworkInterfaces, TellsWhetherAPeerSharesTheNetwork) {
  const InterfaceAddress v4{SocketAddress::v4({192, 168, 1, 10}, 0), 24};
  const InterfaceAddress v4_odd{SocketAddress::v4({10, 1, 2, 3}, 0), 13};
  const InterfaceAddress v6{SocketAddress::v6({0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 0), 64};
  struct Case {
    InterfaceAddress own;
    SocketAddress peer;
    bool same;
  };
  const Case cases[] = {
      {v4, SocketAddress::v4({192, 168, 1, 200}, 5353), true},
      {v4, SocketAddress::v4({192, 168, 2, 1}, 5353), false},
      {v4_odd, SocketAddress::v4({10, 7, 255, 255}, 0), true},
      {v4_odd, SocketAddress::v4({10, 8, 0, 0}, 0), false},
      {v6, SocketAddress::v6({0xfd, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}, 0), true},
      {v6, SocketAddress::v6({0xfd, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2}, 0), false},
      {v4, SocketAddress::v6({192, 168, 1, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.own.same_network(c.peer), c.same) << c.peer.to_string();
}

TEST(NetworkInterfaces, ListsTheLoopbackWithItsAddress) {
  auto interfaces = network_interfaces();
  ASSERT_TRUE(interfaces.has_value()) << interfaces.error().text;
  auto loopback = std::find_if(interfaces->begin(), interfaces->end(), [](const auto& i) { return i.loopback; });
  ASSERT_NE(loopback, interfaces->end());
  EXPECT_TRUE(loopback->up);
  EXPECT_GT(loopback->index, 0u);
  const InterfaceAddress expected{SocketAddress::loopback_v4(0), 8};
  EXPECT_NE(std::find(loopback->addresses.begin(), loopback->addresses.end(), expected), loopback->addresses.end());
}

TEST(MulticastSocket, TellsTheGroupAndTheInterfaceOfADatagram) {
  auto interfaces = network_interfaces();
  ASSERT_TRUE(interfaces.has_value());
  auto loopback = std::find_if(interfaces->begin(), interfaces->end(), [](const auto& i) { return i.loopback; });
  ASSERT_NE(loopback, interfaces->end());

  auto socket = MulticastSocket::open(SocketAddress::Family::V4, kTestPort);
  ASSERT_TRUE(socket.has_value()) << socket.error().text;
  const SocketAddress group = SocketAddress::v4({239, 255, 83, 53}, kTestPort);
  ASSERT_TRUE(socket->join(group, loopback->index).has_value());
  ASSERT_TRUE(socket->join(group, loopback->index).has_value()) << "a second join is no error";

  // Another socket on the same port: the port is shared.
  auto sender = MulticastSocket::open(SocketAddress::Family::V4, kTestPort);
  ASSERT_TRUE(sender.has_value()) << sender.error().text;
  // The process number tells this run's datagram from one that another run sends to the same group
  // and port.
  const std::string payload = "ping " + std::to_string(::getpid());
  ASSERT_TRUE(
      sender->send({reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()}, group, loopback->index)
          .has_value());

  WakeSignal wake;
  std::array<MulticastSocket*, 1> sockets{&*socket};
  std::array<std::uint8_t, 64> buffer{};
  // Up to 50 waits of 100 ms give the datagram about five seconds. A wait that times out is no
  // error, and foreign datagrams are skipped, each using up one attempt.
  for (int attempt = 0; attempt < 50; ++attempt) {
    ASSERT_TRUE(MulticastSocket::wait_readable(sockets, wake, 100).has_value());
    auto datagram = socket->receive(buffer);
    ASSERT_TRUE(datagram.has_value()) << datagram.error().text;
    if (!*datagram) continue;
    if (std::string(buffer.begin(), buffer.begin() + static_cast<long>((*datagram)->size)) != payload) continue;
    // The destination carries the group's address only; its port is 0, unlike that of the source.
    EXPECT_EQ((*datagram)->destination, SocketAddress::v4({239, 255, 83, 53}, 0));
    EXPECT_EQ((*datagram)->interface_index, loopback->index);
    EXPECT_EQ((*datagram)->source.port, kTestPort);
    EXPECT_FALSE((*datagram)->truncated);
    return;
  }
  FAIL() << "the datagram never came back over the loopback";
}

TEST(MulticastSocket, FailsWhereAnotherProgramHoldsThePortAlone) {
  // The holder does not ask to share its port, which makes the later open fail. Binding to port 0
  // lets the system choose a free one, and getsockname tells which.
  const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = 0;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);

  auto socket = MulticastSocket::open(SocketAddress::Family::V4, ntohs(address.sin_port));
  ASSERT_FALSE(socket.has_value());
  EXPECT_EQ(socket.error().text, "Address already in use");
  ::close(holder);
}

TEST(MulticastSocket, WaitEndsWhenTheSignalIsRaised) {
  auto socket = MulticastSocket::open(SocketAddress::Family::V4, kTestPort);
  ASSERT_TRUE(socket.has_value());
  WakeSignal wake;
  // Raised before the wait begins: the signal must be remembered, not just wake a wait already
  // under way.
  wake.raise();
  std::array<MulticastSocket*, 1> sockets{&*socket};
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(MulticastSocket::wait_readable(sockets, wake, 10'000).has_value());
  // Five seconds lies well below the ten of the timeout, so a wait that ran its full time is told
  // apart even on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace vemro::platform
