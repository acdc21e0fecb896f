/*
 * Follows a WebSocket opening from the client's side: a random key goes into the request, the
 * server's accept value is derived from that key, and the answer is checked against it. The first
 * tests take these steps one by one with fixed values. The last one runs them over a loopback
 * connection, where the same key must serve for the request and the check, and where bytes read
 * beyond the answer have to be carried over from the buffered reader to the frame parser.
 */
#include "net/ws_handshake.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "net/buffered_reader.hpp"
#include "net/http_connect.hpp"
#include "net/script_server.hpp"
#include "net/ws_frame.hpp"
#include "net/ws_rng.hpp"
#include "support/language_scope.hpp"

namespace vemro::net {
namespace {

using namespace std::chrono_literals;

// The key and the accept value of RFC 6455's own example.
constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr std::string_view kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

TEST(WsRng, KeyAndMasksFromTheGenerator) {
  // Outputs of xorshift64* from this seed, computed apart.
  WsRng rng(0x0123456789ABCDEF);
  EXPECT_EQ(ws::new_key(rng), "jHC2LEeClHzeKB+/klZw1Q==");
  // The mask is drawn after the key from the same generator, so the expected bytes hold only for
  // this order of calls.
  EXPECT_EQ(ws::next_mask(rng), (std::array<std::uint8_t, 4>{192, 5, 224, 165}));

  std::set<std::string> keys;
  for (int i = 0; i < 4; ++i) {
    const std::uint64_t seed = ws::seed();
    // A xorshift generator never leaves the state zero; a seed with its lowest bit set cannot be
    // zero.
    EXPECT_EQ(seed & 1, 1u);
    WsRng fresh(seed);
    const std::string key = ws::new_key(fresh);
    // Sixteen bytes in Base64 take 22 characters and two of padding, 24 in all, which is why only
    // the first 22 are checked against the alphabet.
    EXPECT_EQ(key.size(), 24u);
    EXPECT_TRUE(key.ends_with("==")) << key;
    EXPECT_EQ(key.substr(0, 22).find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
              std::string::npos);
    keys.insert(key);
  }
  EXPECT_EQ(keys.size(), 4u);
}

TEST(WsHandshake, RequestAndAcceptValue) {
  EXPECT_EQ(ws::accept_key(kKey), kAccept);
  // Blanks around the key do not count: the space and the tab must not enter the hash.
  EXPECT_EQ(ws::accept_key(std::string(" ") + std::string(kKey) + "\t"), kAccept);
  EXPECT_EQ(ws::handshake_request("/", "[fe80::1]:81", kKey, "arduino"),
            "GET / HTTP/1.1\r\nHost: [fe80::1]:81\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Protocol: arduino\r\n\r\n");
  EXPECT_EQ(ws::handshake_request("/ws", "board:80", kKey, std::nullopt),
            "GET /ws HTTP/1.1\r\nHost: board:80\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
}

TEST(WsHandshake, ChecksTheAnswer) {
  const vemro::testing::LanguageScope english("en");
  // The right accept value with its case changed. Header names and the Upgrade value are compared
  // without regard to case, but Base64 is case-sensitive, so this one has to be refused.
  const std::string lower_accept = [] {
    std::string text(kAccept);
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }();
  const std::string invalid = "invalid WebSocket handshake";
  struct Case {
    std::uint16_t status;
    std::vector<HttpHeader> headers;
    std::string failure;  // empty: accepted
  };
  // Each refused case departs from an accepted one in a single point. The last has both headers
  // right, so its status alone brings the refusal, with a text of its own.
  const Case kCases[] = {
      {101, {{"Upgrade", "WebSocket"}, {"Sec-WebSocket-Accept", std::string(kAccept)}}, ""},
      {101, {{"upgrade", "websocket"}, {"sec-websocket-accept", std::string(kAccept)}}, ""},
      {101, {{"Upgrade", "websocket"}, {"Sec-WebSocket-Accept", lower_accept}}, invalid},
      {101, {{"Sec-WebSocket-Accept", std::string(kAccept)}}, invalid},
      {101, {{"Upgrade", "h2c"}, {"Sec-WebSocket-Accept", std::string(kAccept)}}, invalid},
      {101, {{"Upgrade", "websocket"}}, invalid},
      {200,
       {{"Upgrade", "websocket"}, {"Sec-WebSocket-Accept", std::string(kAccept)}},
       "the server refuses the WebSocket (HTTP response 200): check the address and the port"},
  };
  for (const auto& c : kCases) {
    HttpResponse response;
    response.status = c.status;
    response.headers = c.headers;
    const auto checked = ws::check_handshake(response, kKey);
    if (c.failure.empty()) {
      // The streamed part is evaluated only when the expectation fails, so error() is not called
      // on a result that holds a value.
      EXPECT_TRUE(checked.has_value()) << checked.error();
    } else {
      EXPECT_EQ(checked, std::unexpected(c.failure)) << c.status;
    }
  }
  const vemro::testing::LanguageScope french("fr");
  HttpResponse refused;
  refused.status = 404;
  // No headers are set, yet the refusal text is expected rather than the invalid handshake one:
  // the status takes precedence over the headers.
  EXPECT_EQ(ws::check_handshake(refused, kKey),
            std::unexpected(
                std::string("le serveur refuse le WebSocket (réponse HTTP 404) : vérifiez l'adresse et le port")));
}

// The whole opening over a socket: the frame that the server sends right
// behind its answer is not lost in the read buffer.
TEST(WsHandshake, OpensOverLoopbackAndKeepsTheFramesBehindTheAnswer) {
  using testing::Peer;
  std::string key;
  {
    WsRng rng(ws::seed());
    key = ws::new_key(rng);
  }
  // The script holds its own copy of the key. A request without it gets no answer, and the test
  // then fails at reading the response.
  testing::ScriptServer server({[key](Peer& peer) {
    const std::string request = peer.read_request();
    if (request.find("Sec-WebSocket-Key: " + key + "\r\n") == std::string::npos) return;
    const auto frame = ws::write_frame(WsOpcode::Text, std::vector<std::uint8_t>{'o', 'k'}, std::nullopt);
    // Answer and frame go out in one send, so that the client's read of the answer is likely to
    // bring in the frame as well.
    peer.send(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        ws::accept_key(key) + "\r\n\r\n" + std::string(frame.begin(), frame.end()));
    peer.wait_for_close();
  }});
  auto stream = http::connect("127.0.0.1", server.port(), 5s);
  ASSERT_TRUE(stream.has_value()) << stream.error().text;
  const std::string host_value = "127.0.0.1:" + std::to_string(server.port());
  const std::string request = ws::handshake_request("/", host_value, key, "arduino");
  ASSERT_TRUE(stream->write_all(request).has_value());
  BufferedReader reader(std::move(*stream));
  auto answer = http::read_response(reader, true);
  ASSERT_TRUE(answer.has_value()) << answer.error().text;
  EXPECT_TRUE(ws::check_handshake(*answer, key).has_value());

  // The buffered bytes are taken out before the reader gives up its socket; reading on from the
  // socket alone would miss a frame that had already arrived.
  std::vector<std::uint8_t> received = reader.take_buffered();
  platform::TcpStream socket = std::move(reader).release();
  std::optional<WsFrame> frame;
  // Parsing comes before reading, because the whole frame may already be in hand and another read
  // would then wait for bytes that the server does not send.
  while (!frame) {
    auto parsed = ws::parse_frame(received);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    frame = std::move(*parsed);
    if (frame) break;
    std::array<std::uint8_t, 64> more{};
    auto count = socket.read(more);
    ASSERT_TRUE(count.has_value() && *count > 0);
    received.insert(received.end(), more.begin(), more.begin() + static_cast<long>(*count));
  }
  EXPECT_EQ(*frame, (WsFrame{true, WsOpcode::Text, {'o', 'k'}}));
}

}  // namespace
}  // namespace vemro::net
