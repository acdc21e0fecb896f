#include "virtual/fluidnc_websocket.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/ws_frame.hpp"
#include "net/ws_handshake.hpp"
#include "sim_fixture.hpp"

namespace vemro::virt {
namespace {

using net::WsOpcode;
using testing::plain_setup;
using testing::quiet_sim;
using Frames = std::vector<std::pair<WsOpcode, std::string>>;

constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";

// The frames in `bytes`, all of them whole.
Frames frames_of(std::string_view bytes) {
  std::vector<std::uint8_t> buffer(bytes.begin(), bytes.end());
  Frames frames;
  while (true) {
    auto parsed = net::ws::parse_frame(buffer);
    EXPECT_TRUE(parsed);
    if (!parsed || !*parsed) break;
    frames.emplace_back((*parsed)->opcode, std::string((*parsed)->payload.begin(), (*parsed)->payload.end()));
  }
  EXPECT_TRUE(buffer.empty());
  return frames;
}

// A client's frame, masked as a client's must be.
std::string client_frame(WsOpcode opcode, std::string_view payload) {
  const auto frame =
      net::ws::write_frame(opcode, {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()},
                           std::array<std::uint8_t, 4>{1, 2, 3, 4});
  return {frame.begin(), frame.end()};
}

std::string upgrade_request() { return net::ws::handshake_request("/", "192.168.1.30:81", kKey, "arduino"); }

// The upgrade is answered with the arduino subprotocol, then "currentID:0"
// with no line end and a keepalive come before any line of the controller;
// a request that is no WebSocket upgrade is refused and closed.
TEST(FluidNcWebSocket, AnswersTheUpgradeThenSendsItsClientNumberAndAKeepalive) {
  FluidNcWebSocket channel;
  const std::string request = upgrade_request();
  // The request in two pieces, the client's first frame right behind it.
  auto first = channel.receive(std::string_view(request).substr(0, 20), 0);
  EXPECT_TRUE(first.reply.empty());
  EXPECT_FALSE(channel.open());
  auto rest = channel.receive(request.substr(20) + client_frame(WsOpcode::Binary, "$I\n"), 0);
  ASSERT_TRUE(channel.open());
  EXPECT_FALSE(rest.closed);
  EXPECT_EQ(rest.for_board, "$I\n");
  const std::size_t end = rest.reply.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  const std::string answer = rest.reply.substr(0, end + 4);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << answer;
  EXPECT_NE(answer.find("\r\nSec-WebSocket-Accept: " + net::ws::accept_key(kKey) + "\r\n"), std::string::npos);
  EXPECT_NE(answer.find("\r\nSec-WebSocket-Protocol: arduino\r\n"), std::string::npos);
  EXPECT_EQ(frames_of(std::string_view(rest.reply).substr(end + 4)),
            (Frames{{WsOpcode::Text, "currentID:0"}, {WsOpcode::Text, std::string(FluidNcWebSocket::kPing)}}));

  FluidNcWebSocket plain;
  const auto refused = plain.receive("GET /index.html HTTP/1.1\r\nHost: board\r\n\r\n", 0);
  EXPECT_TRUE(refused.reply.starts_with("HTTP/1.1 400 "));
  EXPECT_TRUE(refused.closed);
  EXPECT_FALSE(plain.open());
}

// Data frames reach the controller, a ping is answered with its payload, a
// close is answered and ends the channel.
TEST(FluidNcWebSocket, ClientFramesReachTheController) {
  FluidNcWebSocket channel;
  (void)channel.receive(upgrade_request(), 0);
  const auto received = channel.receive(client_frame(WsOpcode::Text, "?") + client_frame(WsOpcode::Binary, "G0 X1\n") +
                                            client_frame(WsOpcode::Ping, "beat"),
                                        5);
  EXPECT_EQ(received.for_board, "?G0 X1\n");
  EXPECT_EQ(frames_of(received.reply), (Frames{{WsOpcode::Pong, "beat"}}));
  const std::string close = client_frame(WsOpcode::Close, "");
  // Half a frame waits for the rest.
  EXPECT_EQ(channel.receive(close.substr(0, 1), 6).reply, "");
  const auto closed = channel.receive(close.substr(1), 6);
  EXPECT_TRUE(closed.closed);
  EXPECT_EQ(frames_of(closed.reply), (Frames{{WsOpcode::Close, ""}}));
  EXPECT_TRUE(channel.receive(client_frame(WsOpcode::Binary, "G0 X2\n"), 7).closed);
}

// Unasked, a status report every 200 ms of the board's time, from the
// upgrade on, in binary frames with what the controller writes; a
// keepalive every period.
TEST(FluidNcWebSocket, PushesAStatusEvery200MsAndAKeepaliveEveryPeriod) {
  CncSim core = quiet_sim(plain_setup());
  FluidNcWebSocket channel(1000);
  channel.push_status(core, 0);
  EXPECT_EQ(core.take_output(), "");  // no channel open yet
  EXPECT_EQ(channel.send("ok\r\n", 0), "");

  (void)channel.receive(upgrade_request(), 100);
  Frames sent;
  for (double now = 100; now <= 1150; now += 50) {
    channel.push_status(core, now);
    const auto frames = frames_of(channel.send(core.take_output(), now));
    sent.insert(sent.end(), frames.begin(), frames.end());
  }
  int statuses = 0;
  int pings = 0;
  for (const auto& [opcode, payload] : sent) {
    if (opcode == WsOpcode::Binary) {
      EXPECT_TRUE(payload.starts_with("<Idle|MPos:") && payload.ends_with(">\r\n")) << payload;
      ++statuses;
    } else {
      EXPECT_EQ(opcode, WsOpcode::Text);
      EXPECT_EQ(payload, FluidNcWebSocket::kPing);
      ++pings;
    }
  }
  // At 100, 300, … 1100 ms; a keepalive at 1100 ms, after the one the
  // upgrade sent.
  EXPECT_EQ(statuses, 6);
  EXPECT_EQ(pings, 1);
}

}  // namespace
}  // namespace vemro::virt
