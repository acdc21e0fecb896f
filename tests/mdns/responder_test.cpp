#include "mdns/responder.hpp"

#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mdns/announce.hpp"
#include "platform/ip_text.hpp"
#include "platform/network_interfaces.hpp"
#include "platform/tcp_listener.hpp"
#include "platform/tcp_stream.hpp"
#include "support/language_scope.hpp"
#include "support/private_network.hpp"

namespace vemro::mdns {
namespace {

constexpr std::uint16_t kServicePort = 45678;
// Where the announced service listens: every IPv4 address, as the hub does.
const platform::SocketAddress kListening = platform::SocketAddress::v4({0, 0, 0, 0}, kServicePort);

// The tests stay on the loopback interface: nothing leaves the host.
const ResponderOptions kLoopbackOnly{{"lo"}};

std::string instance_name() { return "Atelier Léa " + std::to_string(::getpid()); }

// Runs a shell command and reads its output line by line; the command's
// own time-outs bound every read.
class Command {
 public:
  explicit Command(const std::string& command) : pipe_(::popen((command + " 2>&1").c_str(), "r")) {}
  ~Command() { finish(); }

  std::vector<std::string> lines_until(std::string_view last) {
    std::vector<std::string> lines;
    char buffer[1024];
    while (pipe_ != nullptr && std::fgets(buffer, sizeof buffer, pipe_) != nullptr) {
      std::string line(buffer);
      if (!line.empty() && line.back() == '\n') line.pop_back();
      if (line == last) return lines;
      lines.push_back(line);
    }
    return lines;
  }

  int finish() {
    if (pipe_ == nullptr) return status_;
    status_ = ::pclose(pipe_);
    pipe_ = nullptr;
    return status_;
  }

 private:
  FILE* pipe_;
  int status_ = -1;
};

// The command's output with each run of blanks made one space.
std::string read_all(const std::string& command) {
  Command run(command);
  std::string text;
  for (const auto& line : run.lines_until("\x01")) {
    for (char c : line) {
      const bool blank = c == ' ' || c == '\t';
      if (!blank)
        text += c;
      else if (!text.empty() && text.back() != ' ')
        text += ' ';
    }
    text += '\n';
  }
  return text;
}

// Why IPv4 multicast cannot run over the loopback here, if it cannot.
std::optional<std::string> loopback_multicast_missing() {
  const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
  ip_mreqn request{};
  request.imr_multiaddr.s_addr = htonl(0xE00000FB);  // 224.0.0.251
  request.imr_ifindex = static_cast<int>(::if_nametoindex("lo"));
  std::optional<std::string> reason;
  if (probe < 0 || ::setsockopt(probe, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) < 0) {
    reason = std::string("no multicast on the loopback: ") + std::strerror(errno);
  }
  if (probe >= 0) ::close(probe);
  return reason;
}

bool thread_named(std::string_view name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) return true;
  }
  return false;
}

// Browses for `instance` with the outside client, then withdraws the
// announcement and waits for its goodbye.
void browse_then_withdraw(announce::Announcement& announcement, const std::string& instance,
                          const std::vector<std::string>& expected, const std::string& options = "") {
  Command browse(std::string("python3 ") + VEMRO_MDNS_BROWSE_SCRIPT + " _vemro-hub._tcp.local. '" + instance +
                 "' --goodbye " + options);
  EXPECT_EQ(browse.lines_until("done"), expected);
  announcement.withdraw();
  const auto goodbyes = browse.lines_until("");
  EXPECT_EQ(std::set<std::string>(goodbyes.begin(), goodbyes.end()),
            (std::set<std::string>{"goodbye PTR", "goodbye SRV", "goodbye TXT"}));
  EXPECT_EQ(browse.finish(), 0);
}

TEST(Responder, AnswersAForeignBrowserOverMulticastAndSaysGoodbye) {
  if (auto reason = loopback_multicast_missing()) GTEST_SKIP() << *reason;
  const std::string instance = instance_name();
  auto announcement = announce::register_service(instance, "vemro-test", kListening, kLoopbackOnly);
  ASSERT_TRUE(announcement.has_value()) << announcement.error();
  EXPECT_TRUE(thread_named("vemro-mdns"));

  browse_then_withdraw(*announcement, instance,
                       {"PTR " + instance + "._vemro-hub._tcp.local.", "SRV 45678 vemro-test.local.",
                        "TXT api=1 confirm=client", "A 127.0.0.1"});
  EXPECT_FALSE(thread_named("vemro-mdns"));
}

// One pair of linked virtual Ethernet interfaces, "vemro0" and "vemro1",
// up, with their IPv6 link-local addresses usable at once (no duplicate
// detection in a network of two).
constexpr const char* kVethPair =
    "echo 0 > /proc/sys/net/ipv6/conf/default/accept_dad && "
    "ip link add vemro0 type veth peer name vemro1 && ip link set vemro0 up && ip link set vemro1 up";

TEST(Responder, FindsItsInterfacesAndAnswersOverIpv6) {
  const std::string instance = instance_name();
  const auto refused = testing::in_private_network(kVethPair, [&] {
    // No interface named: the responder takes every one that is up and
    // takes multicast, here the two ends of the pair. The service listens
    // on IPv6.
    auto announcement =
        announce::register_service(instance, "vemro-six", platform::SocketAddress::v6({}, kServicePort));
    ASSERT_TRUE(announcement.has_value()) << announcement.error();
    Command browse(std::string("python3 ") + VEMRO_MDNS_BROWSE_SCRIPT + " _vemro-hub._tcp.local. '" + instance +
                   "' --ipv6 vemro1");
    const auto lines = browse.lines_until("done");
    ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "PTR " + instance + "._vemro-hub._tcp.local.");
    EXPECT_EQ(lines[1], "SRV 45678 vemro-six.local.");
    EXPECT_EQ(lines[2], "TXT api=1 confirm=client");
    EXPECT_TRUE(lines[3].starts_with("AAAA fe80::")) << lines[3];
    EXPECT_EQ(browse.finish(), 0);
  });
  if (refused) GTEST_SKIP() << *refused;
}

// The address of an answer line ("A 127.0.0.1", "AAAA fe80::1") on
// `port`, with the zone of the interface that holds it when it is
// link-local.
std::optional<platform::SocketAddress> answered_address(std::string_view line, std::uint16_t port) {
  auto address = platform::parse_ip_address(line.substr(line.find(' ') + 1));
  if (!address) return std::nullopt;
  address->port = port;
  for (const auto& interface : platform::network_interfaces().value_or(std::vector<platform::NetworkInterface>{})) {
    for (const auto& entry : interface.addresses) {
      if (entry.address.bytes == address->bytes) address->scope_id = entry.address.scope_id;
    }
  }
  return address;
}

TEST(Responder, AnnouncesOnlyAddressesWhereTheServiceListens) {
  const std::string setup = std::string(testing::kLoopbackNetwork) + " && " + kVethPair +
                            " && ip addr add 10.9.0.1/24 dev vemro0 && ip addr add 10.9.0.2/24 dev vemro1";
  const auto refused = testing::in_private_network(setup, [&] {
    // Bound as the hub's server is; the interfaces have IPv6 addresses
    // too (::1, fe80::...), where nothing listens.
    auto listener = platform::TcpListener::bind(platform::SocketAddress::v4({0, 0, 0, 0}, 0));
    ASSERT_TRUE(listener.has_value()) << listener.error().text;
    const platform::SocketAddress listening = *listener->local_address();
    const std::string instance = instance_name();
    auto announcement = announce::register_service(instance, "vemro-where", listening);
    ASSERT_TRUE(announcement.has_value()) << announcement.error();
    // Asked over IPv4 on the loopback and over IPv6 on the pair.
    for (const std::string way : {"", "--ipv6 vemro1"}) {
      Command browse(std::string("python3 ") + VEMRO_MDNS_BROWSE_SCRIPT + " _vemro-hub._tcp.local. '" + instance +
                     "' --addresses " + way);
      const auto lines = browse.lines_until("done");
      ASSERT_GE(lines.size(), 4u) << way << ": " << ::testing::PrintToString(lines);
      EXPECT_EQ(lines[1], "SRV " + std::to_string(listening.port) + " vemro-where.local.") << way;
      for (std::size_t i = 3; i < lines.size(); ++i) {
        const auto address = answered_address(lines[i], listening.port);
        ASSERT_TRUE(address.has_value()) << lines[i];
        EXPECT_TRUE(platform::TcpStream::connect(*address, 5000).has_value()) << way << ": " << lines[i];
      }
      EXPECT_EQ(browse.finish(), 0);
    }
  });
  if (refused) GTEST_SKIP() << *refused;
}

TEST(Responder, AnswersALegacyResolver) {
  const std::string instance = "Vemro Dig " + std::to_string(::getpid());
  auto announcement = announce::register_service(instance, "vemro-dig", kListening, kLoopbackOnly);
  ASSERT_TRUE(announcement.has_value()) << announcement.error();

  // dig asks from a port of its own: a plain DNS question to port 5353.
  // The first try may come while the names are still being probed (under
  // a second), which is not answered; the second is.
  const std::string output =
      read_all("dig -p 5353 @127.0.0.1 _vemro-hub._tcp.local. PTR +time=1 +tries=3 +noall +answer +additional");
  const std::string escaped = "Vemro\\032Dig\\032" + std::to_string(::getpid()) + "._vemro-hub._tcp.local.";
  for (const std::string& part : {
           "_vemro-hub._tcp.local. 10 IN PTR " + escaped,
           escaped + " 10 IN SRV 0 0 45678 vemro-dig.local.",
           escaped + " 10 IN TXT \"api=1\" \"confirm=client\"",
           std::string("vemro-dig.local. 10 IN A 127.0.0.1"),
       }) {
    EXPECT_NE(output.find(part), std::string::npos) << part << "\nin:\n" << output;
  }
}

TEST(Responder, ReportsThePortHeldByAnotherProgram) {
  // A program that binds the port without sharing it.
  const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(5353);
  if (::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
    const int error = errno;
    ::close(holder);
    GTEST_SKIP() << "port 5353 is already shared by a responder on this host: " << std::strerror(error);
  }
  const std::string system_text = std::strerror(EADDRINUSE);
  for (const auto& [language, expected] :
       {std::pair{"fr", "port UDP 5353 : " + system_text}, std::pair{"en", "UDP port 5353: " + system_text}}) {
    vemro::testing::LanguageScope scope(language);
    auto announcement = announce::register_service("Vemro Link", "atelier", kListening, kLoopbackOnly);
    ASSERT_FALSE(announcement.has_value());
    EXPECT_EQ(announcement.error(), expected);
  }
  ::close(holder);
}

TEST(Responder, RefusesNamesTheWireCannotCarry) {
  vemro::testing::LanguageScope scope("en");
  struct Case {
    std::string name;
    std::string host;
    std::string expected;
  };
  const Case cases[] = {
      {std::string(64, 'x'), "atelier",
       "service name refused (“" + std::string(64, 'x') + "”: empty, over 63 bytes or a control character)"},
      {"Vemro\nLink", "atelier", "service name refused (“Vemro\nLink”: empty, over 63 bytes or a control character)"},
      {"Vemro Link", std::string(64, 'h'), "host name refused (" + std::string(64, 'h') + ".local.)"},
  };
  for (const auto& c : cases) {
    auto announcement = announce::register_service(c.name, c.host, kListening, kLoopbackOnly);
    ASSERT_FALSE(announcement.has_value()) << c.name;
    EXPECT_EQ(announcement.error(), c.expected);
  }
}

}  // namespace
}  // namespace vemro::mdns
