// The running hub on the local network: found by an mDNS client that is
// not ours at addresses where it answers, silent with --sans-annonce, and
// still serving when another program holds the mDNS port. Each hub runs in a private network
// namespace whose only interface is the loopback, so nothing it says
// reaches a real network.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "hub_process.hpp"
#include "platform/ip_text.hpp"
#include "platform/tcp_stream.hpp"
#include "raw_client.hpp"
#include "support/private_network.hpp"

namespace vemro::hub {
namespace {

using testing::Network;
using testing::RunningHub;

const testing::Environment kFrench = {"LANG=fr_FR.UTF-8", "COMPUTERNAME=atelier"};

// What dig, a resolver that is not ours, learns from the hub's port 5353,
// each run of blanks made one space.
std::string ask_dig(const char* tries, const std::string& question = "_vemro-hub._tcp.local PTR") {
  const auto asked =
      vemro::testing::run_shell("dig -p 5353 @127.0.0.1 " + question + " " + tries + " +noall +answer +additional");
  std::string text;
  for (char c : asked.output) {
    const bool blank = c == ' ' || c == '\t';
    if (!blank)
      text += c;
    else if (!text.empty() && text.back() != ' ')
      text += ' ';
  }
  return text;
}

// A socket on UDP port 5353 that shares it with no one; -1 when the port
// is taken.
int hold_mdns_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(5353);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

void run_private(const std::function<void()>& body) {
  if (const auto refused = vemro::testing::in_private_network(std::string(vemro::testing::kLoopbackNetwork), body)) {
    GTEST_SKIP() << *refused;
  }
}

TEST(HubAnnouncement, AnswersAForeignResolver) {
  run_private([] {
    RunningHub hub({"--nom", "Atelier Léa"}, kFrench, Network::Private);
    ASSERT_TRUE(hub.started());
    EXPECT_NE(hub.wait_for_output("(_vemro-hub._tcp)\n").find(" UTC] annoncé sur le réseau local (_vemro-hub._tcp)\n"),
              std::string::npos)
        << hub.output();
    // The first try may come while the names are still being probed.
    const std::string answer = ask_dig("+tries=3 +time=1");
    const std::string instance = "Atelier\\032L\\195\\169a._vemro-hub._tcp.local.";
    for (const std::string& part : {
             "_vemro-hub._tcp.local. 10 IN PTR " + instance,
             instance + " 10 IN SRV 0 0 " + std::to_string(hub.port()) + " atelier.local.",
             instance + " 10 IN TXT \"api=1\" \"confirm=client\"",
         }) {
      EXPECT_NE(answer.find(part), std::string::npos) << part << "\nin:\n" << answer;
    }
  });
}

// The status of GET /hub/v1/info asked at `address`; 0 when the
// connection is refused or closed without an answer.
int info_status_at(const platform::SocketAddress& address) {
  auto stream = platform::TcpStream::connect(address, 5000);
  if (!stream || !stream->write_all(testing::request_text("GET", "/hub/v1/info"))) return 0;
  stream->set_read_timeout(5000);
  std::string raw;
  std::array<std::uint8_t, 4096> buffer;
  for (auto got = stream->read(buffer); got && *got > 0; got = stream->read(buffer)) {
    raw.append(reinterpret_cast<const char*>(buffer.data()), *got);
  }
  return testing::parse_reply(raw).status;
}

TEST(HubAnnouncement, NamesOnlyAddressesWhereItAnswers) {
  run_private([] {
    RunningHub hub({}, kFrench, Network::Private);
    ASSERT_TRUE(hub.started());
    hub.wait_for_output("(_vemro-hub._tcp)\n");
    // The loopback has ::1 besides 127.0.0.1.
    const std::string answer = ask_dig("+tries=3 +time=1", "atelier.local ANY +notcp");
    std::vector<std::string> addresses;
    std::istringstream lines(answer);
    for (std::string line; std::getline(lines, line);) {
      for (const char* type : {" IN A ", " IN AAAA "}) {
        const auto at = line.find(type);
        if (at != std::string::npos) addresses.push_back(line.substr(at + std::strlen(type)));
      }
    }
    ASSERT_FALSE(addresses.empty()) << answer;
    for (const auto& text : addresses) {
      auto address = platform::parse_ip_address(text);
      ASSERT_TRUE(address.has_value()) << text;
      address->port = hub.port();
      EXPECT_EQ(info_status_at(*address), 200) << text;
    }
  });
}

TEST(HubAnnouncement, StaysSilentWhenAskedTo) {
  run_private([] {
    RunningHub hub({"--sans-annonce"}, kFrench, Network::Private);
    ASSERT_TRUE(hub.started());
    const std::string answer = ask_dig("+tries=1 +time=1");
    EXPECT_EQ(answer.find(" IN "), std::string::npos) << answer;
    // No responder holds the port, and no line speaks of an announcement.
    const int held = hold_mdns_port();
    EXPECT_GE(held, 0);
    if (held >= 0) ::close(held);
    EXPECT_EQ(hub.wait_for_output("annonce", 100).find("annonce"), std::string::npos) << hub.output();
  });
}

TEST(HubAnnouncement, ServesWithoutThePortOfAnotherProgram) {
  run_private([] {
    const int held = hold_mdns_port();
    ASSERT_GE(held, 0);
    RunningHub hub({}, {"LANG=en_US.UTF-8", "COMPUTERNAME=atelier"}, Network::Private);
    ASSERT_TRUE(hub.started());
    EXPECT_NE(hub.wait_for_output("address\n")
                  .find(" UTC] network announcement unavailable (UDP port 5353: Address "
                        "already in use): the apps connect through this computer's "
                        "address\n"),
              std::string::npos)
        << hub.output();
    EXPECT_EQ(testing::get(hub.port(), "/hub/v1/info").status, 200);
    ::close(held);
  });
}

}  // namespace
}  // namespace vemro::hub
