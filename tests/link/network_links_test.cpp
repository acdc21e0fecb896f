/*
 * Exercises the TCP and WebSocket links over loopback connections, with the test playing the
 * machine at the other end. `Board` is that end: the tests send raw bytes or frames through it and
 * check what `Transport` reads, then write through the link and check what reached the board. The
 * WebSocket fixture runs the client's opening on a second thread, because it finishes only once
 * the test has answered the upgrade request. The last test swaps the scripted board for a
 * simulated controller with its own serving thread, and compares the bytes it wrote with those
 * recorded on their way to the hub.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/link_target.hpp"
#include "link/tcp_link.hpp"
#include "link/transport_open.hpp"
#include "link/websocket_link.hpp"
#include "link_harness.hpp"
#include "net/ws_frame.hpp"
#include "net/ws_handshake.hpp"
#include "platform/tcp_listener.hpp"
#include "sim_transport.hpp"
#include "support/language_scope.hpp"
#include "virtual/fluidnc_websocket.hpp"

namespace vemro::link {
namespace {

using namespace std::chrono_literals;
using net::WsFrame;
using net::WsOpcode;
using platform::IoKind;
using platform::SocketAddress;
using platform::TcpListener;
using platform::TcpStream;
using Clock = std::chrono::steady_clock;

// Gives a view, not a copy: `text` must outlive the returned span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A port on which nothing listens.
std::uint16_t closed_port() {
  // Port 0 lets the system pick a free port. Its number is read while the listener still exists,
  // and the listener goes away on return, leaving the port closed. A failed bind gives 0.
  auto listener = TcpListener::bind(SocketAddress::loopback_v4(0));
  return listener ? listener->local_address()->port : 0;
}

// The board's side of a connection.
struct Board {
  TcpStream stream;
  std::vector<std::uint8_t> frames;  // received, not yet parsed

  // ASSERT_TRUE needs a function that returns void, and on failure it leaves only this helper: the
  // calling test goes on with a failure recorded.
  void send(std::string_view bytes) { ASSERT_TRUE(stream.write_all(bytes)); }
  void send_frame(WsOpcode opcode, std::string_view payload) {
    // No masking key is passed: in the WebSocket protocol a server sends its frames unmasked, and
    // only the client masks.
    const auto frame = net::ws::write_frame(opcode, bytes_of(payload), std::nullopt);
    ASSERT_TRUE(stream.write_all(frame));
  }
  // What arrived within `wait`.
  std::string read(std::chrono::milliseconds wait) {
    // A time-out, an error and a closed peer all come back as an empty string, so callers can't
    // tell them apart. One call returns at most 4096 bytes, which need not be a whole message.
    stream.set_read_timeout(static_cast<std::uint32_t>(wait.count()));
    std::array<std::uint8_t, 4096> buffer{};
    const auto count = stream.read(buffer);
    if (!count) return {};
    return std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*count));
  }
  // The client's next frame within `wait`, checking that it came masked.
  std::optional<WsFrame> next_frame(std::chrono::milliseconds wait = 2s) {
    // The body runs at least once, even with a `wait` of 0. Such a call parses what is already
    // held, then receives for up to 5 ms and returns nothing; the bytes it received stay in
    // `frames` for the next call. A caller that polls with 0 ms therefore gets a newly arrived
    // frame one call later.
    const auto deadline = Clock::now() + wait;
    do {
      // The mask flag is the top bit of a frame's second byte, so the check waits for two bytes.
      // It relies on `frames` starting at a frame boundary.
      if (frames.size() >= 2) {
        EXPECT_TRUE(frames[1] & 0x80) << "a client frame is always masked";
      }
      auto frame = net::ws::parse_frame(frames);
      // Three outcomes: an error ends the search at once, a frame is returned, and an empty
      // optional means that the bytes so far don't make a whole frame, so more are received.
      if (!frame) return std::nullopt;
      if (*frame) return std::move(**frame);
      const std::string more = read(5ms);
      frames.insert(frames.end(), more.begin(), more.end());
    } while (Clock::now() < deadline);
    return std::nullopt;
  }
};

Board accept(TcpListener& listener) {
  auto accepted = listener.accept(2000);
  // EXPECT and not ASSERT, since this function returns a value. If no client comes within 2
  // seconds the failure is recorded and the board gets a default stream.
  EXPECT_TRUE(accepted);
  return Board{accepted ? std::move(accepted->stream) : TcpStream(), {}};
}

// Reads the opening request's head and returns it.
std::string read_request(Board& board) {
  std::string head;
  // The head may come in several pieces, so reads go on until the blank line that ends it. An
  // empty read stops the loop, and the caller then gets the incomplete text.
  while (head.find("\r\n\r\n") == std::string::npos) {
    const std::string more = board.read(2000ms);
    if (more.empty()) break;
    head += more;
  }
  return head;
}

std::string header(std::string_view head, std::string_view name) {
  const std::string prefix = "\r\n" + std::string(name) + ": ";
  const auto at = head.find(prefix);
  if (at == std::string_view::npos) return {};
  const auto start = at + prefix.size();
  return std::string(head.substr(start, head.find("\r\n", start) - start));
}

std::string switching_answer(std::string_view request) {
  // The accept value is derived from the key in this very request, so an answer can't be prepared
  // before the request is read. The blank line ends the head: whatever is appended after it is
  // already WebSocket data.
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         net::ws::accept_key(header(request, "Sec-WebSocket-Key")) + "\r\nSec-WebSocket-Protocol: arduino\r\n\r\n";
}

// Everything `link` gives in reads of `size` bytes until a read gives 0.
std::string read_until_quiet(Transport& link, std::size_t size = 4096) {
  std::string got;
  std::vector<char> buffer(size);
  // Reads that give 0 before the first byte are waited out, as the data may still be on its way;
  // only a 0 after some data ends the loop. The limit of 400 turns keeps a link that stays silent
  // from hanging the test.
  for (int turns = 0; turns < 400; ++turns) {
    const auto count = link.read(buffer);
    EXPECT_TRUE(count) << count.error().text;
    // A failed read is recorded as a test failure, and the bytes gathered before it are still
    // returned.
    if (!count) break;
    if (*count == 0 && !got.empty()) break;
    got.append(buffer.data(), *count);
  }
  return got;
}

TEST(TcpLink, CarriesBytesUnchangedAndTellsAClosedPeer) {
  auto listener = TcpListener::bind(SocketAddress::loopback_v4(0));
  ASSERT_TRUE(listener);
  const std::uint16_t port = listener->local_address()->port;
  // A connect time-out of 0 is taken as 1 ms; the host is trimmed.
  auto opened = transport::open(LinkTarget{LinkTarget::Tcp{" 127.0.0.1 ", port}}, 0);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->display, "127.0.0.1:" + std::to_string(port));
  Transport& link = *opened->transport;
  // Accepting after the open works on one thread here: the system completes a TCP connection to a
  // listening port before the program accepts it. A WebSocket open also waits for an answer, hence
  // the second thread in those tests.
  Board board = accept(*listener);

  std::array<char, 64> buffer{};
  const auto start = Clock::now();
  // A read of 0 bytes means that nothing came for now. The end of the connection is reported as an
  // error instead, as checked below.
  EXPECT_EQ(link.read(buffer), 0u);  // a quiet peer
  EXPECT_LT(Clock::now() - start, 500ms);

  // Telnet negotiation reaches the reader as it came and is never answered.
  const std::string negotiation = "\xFF\xFB\x01\xFF\xFB\x03Grbl 1.1h ['$' for help]\r\n";
  board.send(negotiation);
  EXPECT_EQ(read_until_quiet(link), negotiation);
  // Had the link answered the negotiation, its reply would stand before the "?" in what the board
  // reads, and the comparison would fail.
  ASSERT_TRUE(link.write_all("?"));
  EXPECT_EQ(board.read(1000ms), "?");

  vemro::testing::LanguageScope english("en");
  board.stream.close();
  auto closed = link.read(buffer);
  // The close may take a moment to reach the link, so reads that still succeed are repeated, up to
  // 200 times, until the first error.
  for (int turns = 0; closed && turns < 200; ++turns) closed = link.read(buffer);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), (platform::IoError{IoKind::ConnectionAborted, "connection closed by the machine"}));
}

TEST(TcpLink, ARefusedConnectionIsExplained) {
  const std::uint16_t port = closed_port();
  struct Case {
    LinkTarget target;
    std::string_view language;
    std::string expected;
  };
  const std::string p = std::to_string(port);
  // Three of the hosts carry a stray space that the expected text doesn't have, so the cases also
  // check that the host is trimmed before it is shown.
  const Case cases[] = {
      {{LinkTarget::Tcp{"127.0.0.1", port}},
       "en",
       "connection refused by 127.0.0.1:" + p + ": check the address and port (23 for most Wi-Fi GRBL boards)"},
      {{LinkTarget::Tcp{" 127.0.0.1", port}},
       "fr",
       "connexion refusée par 127.0.0.1:" + p +
           " : vérifiez l'adresse et le port (23 pour la plupart des cartes GRBL en Wi-Fi)"},
      {{LinkTarget::WebSocket{"127.0.0.1", port}},
       "en",
       "connection refused by 127.0.0.1:" + p + ": is FluidNC's WebSocket open on this port (usually 81)?"},
      {{LinkTarget::WebSocket{"127.0.0.1 ", port}},
       "fr",
       "connexion refusée par 127.0.0.1:" + p +
           " : le WebSocket de FluidNC est-il ouvert sur ce port (81 en général) ?"},
  };
  for (const auto& c : cases) {
    // Lives for one turn of the loop, so that each case opens its link, and has its message made,
    // in its own language.
    vemro::testing::LanguageScope language(c.language);
    const auto opened = transport::open(c.target, 1000);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), LinkError::with_text(c.expected));
  }
  vemro::testing::LanguageScope english("en");
  // The lower-level call keeps the kind of the failure, where `transport::open` gives the text
  // explained to the user.
  const auto refused = transport::connect_tcp("127.0.0.1", port, 1000ms);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, IoKind::ConnectionRefused);
}

TEST(Transport, DisplayNames) {
  struct Case {
    LinkTarget target;
    std::string_view expected;
  };
  // The display name leaves an IPv6 host without brackets, while the Host value below needs them
  // to set the port apart from the address's own colons. The Host value also keeps port 80.
  const Case cases[] = {
      {{LinkTarget::Serial{"/dev/ttyACM0"}}, "/dev/ttyACM0"},
      {{LinkTarget::Tcp{" 192.168.1.20 ", 23}}, "192.168.1.20:23"},
      {{LinkTarget::Http{" duet.local ", {}}}, "http://duet.local"},
      {{LinkTarget::WebSocket{"fe80::1", 81}}, "ws://fe80::1:81"},
      {{LinkTarget::Virtual{}}, "Virtual CNC"},
  };
  vemro::testing::LanguageScope english("en");
  for (const auto& c : cases) EXPECT_EQ(transport::display_name(c.target), c.expected);
  EXPECT_EQ(transport::websocket_host_value("fe80::1", 81), "[fe80::1]:81");
  EXPECT_EQ(transport::websocket_host_value("board.local", 80), "board.local:80");
}

class WebSocketLinkTest : public ::testing::Test {
 protected:
  // Opens a link to the listener, answering its request with `answer`
  // (made from the request) followed by `behind`.
  std::expected<transport::OpenedTransport, LinkError> open(
      const std::function<std::string(std::string_view request)>& answer, std::string behind = {}) {
    // `transport::open` blocks until the upgrade is answered, and the answer comes from this
    // thread: called directly, it would wait for an answer that nobody could send. The lambda uses
    // the fixture's members, which stay valid because `opening` is waited for before this method
    // returns.
    auto opening = std::async(std::launch::async, [this] {
      return transport::open(LinkTarget{LinkTarget::WebSocket{host_, port_}}, 2000);
    });
    board_ = accept(listener_);
    request_ = read_request(board_);
    // The answer and `behind` go out in one write, so that the client may receive the first frames
    // together with the end of the HTTP head.
    board_.send(answer(request_) + behind);
    return opening.get();
  }

  void SetUp() override {
    auto listener = TcpListener::bind(SocketAddress::loopback_v4(0));
    // A fatal failure in SetUp keeps the test body from running, so the tests can rely on a bound
    // listener and its port.
    ASSERT_TRUE(listener);
    listener_ = std::move(*listener);
    port_ = listener_.local_address()->port;
  }

  vemro::testing::LanguageScope english_{"en"};
  std::string host_ = "127.0.0.1";
  TcpListener listener_;
  std::uint16_t port_ = 0;
  // Kept in the fixture so that the board's end of the connection stays open after `open` returns.
  Board board_;
  std::string request_;
};

TEST_F(WebSocketLinkTest, OpensWithTheArduinoSubprotocolAndKeepsFramesSentBehindTheAnswer) {
  std::string behind;
  // A notice to drop and a line to deliver, both placed right behind the answer: the test fails if
  // the link loses the bytes received after the head, or hands over the notice.
  for (const auto& [opcode, payload] : {std::pair{WsOpcode::Text, "PING:123"}, {WsOpcode::Text, "ok\r\n"}}) {
    const auto frame = net::ws::write_frame(opcode, bytes_of(payload), std::nullopt);
    behind.append(frame.begin(), frame.end());
  }
  auto opened = open(switching_answer, behind);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->display, "ws://127.0.0.1:" + std::to_string(port_));
  EXPECT_TRUE(request_.starts_with("GET / HTTP/1.1\r\n")) << request_;
  EXPECT_EQ(header(request_, "Host"), "127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(header(request_, "Sec-WebSocket-Protocol"), "arduino");
  // The key is 16 bytes in base64: five groups of 3 bytes and a last one with padding make 6 x 4 =
  // 24 characters.
  EXPECT_EQ(header(request_, "Sec-WebSocket-Key").size(), 24u);
  EXPECT_EQ(read_until_quiet(*opened->transport), "ok\r\n");
}

TEST_F(WebSocketLinkTest, FramesBothWays) {
  auto opened = open(switching_answer);
  ASSERT_TRUE(opened) << opened.error().message();
  Transport& link = *opened->transport;

  // Board notices are dropped, FluidNC's "currentID:0" (no line end) and
  // "PING" keepalive among them; other text and binary frames are
  // delivered, two frames of one receive in one read. The first line reads
  // as the board sent it.
  board_.send_frame(WsOpcode::Text, "currentID:0");
  board_.send_frame(WsOpcode::Binary, "<Idle|MPos:0.000,0.000,0.000|FS:0,0>\r\n");
  board_.send_frame(WsOpcode::Text, "PING");
  board_.send_frame(WsOpcode::Text, "CURRENT_ID:1");
  board_.send_frame(WsOpcode::Text, "DHT:21.5");
  board_.send_frame(WsOpcode::Text, "PING:60000");
  // Begins like the keepalive but isn't one, so it must be delivered: a filter that drops any text
  // starting with "PING" would fail here.
  board_.send_frame(WsOpcode::Text, "PINGS");
  EXPECT_EQ(read_until_quiet(link), "<Idle|MPos:0.000,0.000,0.000|FS:0,0>\r\nPINGS");

  // A small reader takes the rest of a frame without receiving again.
  board_.send_frame(WsOpcode::Binary, "ok\r\n");
  EXPECT_EQ(read_until_quiet(link, 1), "ok\r\n");

  // A ping is answered with its payload by the read that takes it.
  board_.send_frame(WsOpcode::Ping, "beat");
  std::array<char, 64> buffer{};
  std::optional<WsFrame> pong;
  // The link does its work inside `read`, so reading the link and looking for the pong take turns
  // on this thread. The ping itself is no data for the reader, hence the 0. The pong may show up a
  // turn late, as `next_frame(0ms)` parses before it receives.
  for (int turns = 0; turns < 200 && !pong; ++turns) {
    EXPECT_EQ(link.read(buffer), 0u);
    pong = board_.next_frame(0ms);
  }
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, WsOpcode::Pong);
  EXPECT_EQ(std::string(pong->payload.begin(), pong->payload.end()), "beat");

  // One write, one masked binary frame.
  ASSERT_TRUE(link.write_all("G0 X10\n"));
  auto written = board_.next_frame();
  ASSERT_TRUE(written);
  EXPECT_EQ(written->opcode, WsOpcode::Binary);
  EXPECT_EQ(std::string(written->payload.begin(), written->payload.end()), "G0 X10\n");

  board_.send_frame(WsOpcode::Close, "");
  // Frames already under way may be read first, so the loop waits for the error. A Close frame is
  // reported with the same kind and text as a dropped TCP connection.
  auto closed = link.read(buffer);
  for (int turns = 0; closed && turns < 200; ++turns) closed = link.read(buffer);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), (platform::IoError{IoKind::ConnectionAborted, "connection closed by the machine"}));

  // Discarding the link closes it politely.
  opened->transport.reset();
  // `link` refers to the transport just destroyed and must not be used from here on. The board's
  // end is still open and can read the farewell.
  auto goodbye = board_.next_frame();
  ASSERT_TRUE(goodbye);
  EXPECT_EQ(goodbye->opcode, WsOpcode::Close);
  EXPECT_TRUE(goodbye->payload.empty());
}

TEST_F(WebSocketLinkTest, FramesCutAnywhereAcrossReceivesReadWhole) {
  auto opened = open(switching_answer);
  ASSERT_TRUE(opened) << opened.error().message();
  Transport& link = *opened->transport;

  // FluidNC's notices and lines as a network may cut them, a byte per
  // receive: cut in a frame's head, in the 16-bit length of a frame over
  // 125 bytes (a settings dump), in a payload. The notices are still
  // dropped whole and the lines come out as the board wrote them.
  std::string settings;
  // Ten lines such as "$100=1000.000\r\n" of 15 characters make 150 bytes, over the 125 that fit
  // in a frame's short length field. The assertion below guards this if the lines are ever
  // changed.
  for (int number = 100; number < 110; ++number) settings += "$" + std::to_string(number) + "=1000.000\r\n";
  ASSERT_GT(settings.size(), 125u);
  const std::string status = "<Idle|MPos:0.000,0.000,0.000|FS:0,0>\r\n";
  std::string bytes;
  // The first pair spells out its type so that the string literals and the two strings all become
  // views. They point into `status` and `settings`, which outlive the loop.
  for (const auto& [opcode, payload] : {std::pair<WsOpcode, std::string_view>{WsOpcode::Text, "currentID:0"},
                                        {WsOpcode::Binary, status},
                                        {WsOpcode::Text, "PING:60000:60000"},
                                        {WsOpcode::Binary, settings},
                                        {WsOpcode::Text, "ACTIVE_ID:0"},
                                        {WsOpcode::Binary, "ok\r\n"}}) {
    const auto frame = net::ws::write_frame(opcode, bytes_of(payload), std::nullopt);
    bytes.append(frame.begin(), frame.end());
  }
  std::string got;
  std::array<char, 4096> buffer{};
  for (const char byte : bytes) {
    board_.send(std::string_view(&byte, 1));
    // Most of these reads end inside a frame and give 0 bytes, which must be neither an error nor
    // part of a line.
    const auto count = link.read(buffer);
    ASSERT_TRUE(count) << count.error().text;
    got.append(buffer.data(), *count);
  }
  // The last byte ends the last frame: its read delivers it.
  EXPECT_EQ(got, status + settings + "ok\r\n");
}

TEST_F(WebSocketLinkTest, ARefusingAnswerFails) {
  // A valid HTTP answer, but not the 101 that switches protocols: the opening must fail and name
  // the status it got.
  const auto opened = open([](std::string_view) { return "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"; });
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), LinkError::with_text("the server refuses the WebSocket (HTTP response 200): check the "
                                                 "address and the port"));
}

TEST(WebSocketLink, AnIpv6HostIsBracketedInTheRequestOnly) {
  // The fixture listens on IPv4, so this test makes its own listener, and is skipped on a machine
  // without IPv6 loopback.
  auto listener = TcpListener::bind(SocketAddress::loopback_v6(0));
  if (!listener) GTEST_SKIP() << "no IPv6 loopback: " << listener.error().text;
  const std::uint16_t port = listener->local_address()->port;
  auto opening = std::async(std::launch::async, [port] {
    return transport::open(LinkTarget{LinkTarget::WebSocket{"::1", port}}, 2000);
  });
  Board board = accept(*listener);
  const std::string request = read_request(board);
  board.send(switching_answer(request));
  const auto opened = opening.get();
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(header(request, "Host"), "[::1]:" + std::to_string(port));
  EXPECT_EQ(opened->display, "ws://::1:" + std::to_string(port));
}

// A FluidNC board on a loopback port, one client, its time running `speed`
// times faster than the real one, a keepalive every `ping_ms` of it.
class WebSocketBoard {
 public:
  WebSocketBoard(virt::SimSetup setup, double speed, double ping_ms)
      : core_(std::move(setup)), channel_(ping_ms), speed_(speed) {
    core_.set_banner(std::string(virt::CncSim::kFluidNcBanner));
    core_.take_output();  // its greeting went to its serial port
    auto bound = TcpListener::bind(SocketAddress::loopback_v4(0));
    // No thread is started when the bind fails, and the port stays 0, which the test checks before
    // it connects.
    if (!bound) return;
    listener_ = std::move(*bound);
    port_ = listener_.local_address()->port;
    // Started last, once the listener and port are set: from here on the simulator, the channel
    // and the listener belong to the serving thread.
    server_ = std::thread([this] { serve(); });
  }
  ~WebSocketBoard() {
    // The flag is set before the join, or the thread would keep serving and the join might not
    // end. The thread must be joined before the members it uses are destroyed; its short accept
    // and read time-outs let it see the flag soon.
    stopping_ = true;
    if (server_.joinable()) server_.join();
  }

  std::uint16_t port() const { return port_; }
  // What the controller wrote, in order, and how many keepalives went.
  std::string written() const {
    std::lock_guard lock(mutex_);
    return written_;
  }
  int pings() const {
    std::lock_guard lock(mutex_);
    return pings_;
  }

 private:
  void serve() {
    std::optional<TcpStream> stream;
    while (!stopping_ && !stream) {
      if (auto accepted = listener_.accept(5)) stream = std::move(accepted->stream);
    }
    if (!stream) return;
    // This short time-out also paces the loop: with a silent client the simulator still moves on
    // about every 2 ms.
    stream->set_read_timeout(2);
    const auto start = Clock::now();
    double board_ms = 0;
    std::uint8_t buffer[4096];
    while (!stopping_) {
      auto count = stream->read(buffer);
      // A read of 0 means that the client closed. A time-out is the ordinary quiet case and goes
      // on to advance the simulation; other errors end the serving.
      if ((count && *count == 0) || (!count && count.error().kind != IoKind::TimedOut)) return;
      // Board time counts from the accepted connection, scaled by `speed_`. At speed 5, 10 ms of
      // real time are 50 ms for the board, so a keepalive due every 50 ms comes about every 10 ms.
      const double now = std::chrono::duration<double, std::milli>(Clock::now() - start).count() * speed_;
      std::string out;
      if (count) {
        auto received = channel_.receive(std::string_view(reinterpret_cast<const char*>(buffer), *count), now);
        out = std::move(received.reply);
        // Input is handed over before the simulator advances, so that it can act on it in this
        // same turn.
        core_.input(received.for_board);
        if (received.closed) {
          (void)stream->write_all(out);
          return;
        }
      }
      // `now` is a total, so only the part not yet simulated is run.
      core_.run_for(now - board_ms);
      board_ms = now;
      // Comes before the output is taken, so that whatever it makes the simulator write goes out
      // in this turn.
      channel_.push_status(core_, now);
      const std::string output = core_.take_output();
      out += channel_.send(output, now);
      // Recorded before it is sent: the client can then never have read a byte that `written`
      // doesn't yet hold, which the test's comparison relies on.
      record(output, out);
      if (!out.empty() && !stream->write_all(out)) return;
    }
  }

  void record(const std::string& output, const std::string& frames) {
    std::lock_guard lock(mutex_);
    // Output from before the channel is open isn't kept, so the record starts with what a
    // connected client can receive.
    if (channel_.open()) written_ += output;
    // Counts the keepalives in the outgoing bytes themselves. They can be found as plain text
    // because the board's frames aren't masked.
    for (std::size_t at = frames.find(virt::FluidNcWebSocket::kPing); at != std::string::npos;
         at = frames.find(virt::FluidNcWebSocket::kPing, at + 1)) {
      ++pings_;
    }
  }

  virt::CncSim core_;
  virt::FluidNcWebSocket channel_;
  const double speed_;
  TcpListener listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread server_;
  // Guards `written_` and `pings_`, which the serving thread fills while the test reads them. It
  // is mutable so that the const getters can lock it.
  mutable std::mutex mutex_;
  std::string written_;
  int pings_ = 0;
};

// Keeps every byte the link read.
class RecordingTransport : public Transport {
 public:
  explicit RecordingTransport(std::unique_ptr<Transport> inner) : inner_(std::move(inner)) {}
  platform::IoResult<std::size_t> read(std::span<char> buffer) override {
    auto count = inner_->read(buffer);
    // Failed and empty reads pass through unrecorded. The lock covers only the copy, not the inner
    // read, so `read_bytes` never waits for the network.
    if (count && *count > 0) {
      std::lock_guard lock(mutex_);
      read_.append(buffer.data(), *count);
    }
    return count;
  }
  platform::IoResult<void> write_all(std::string_view bytes) override { return inner_->write_all(bytes); }
  std::string read_bytes() const {
    std::lock_guard lock(mutex_);
    return read_;
  }

 private:
  std::unique_ptr<Transport> inner_;
  mutable std::mutex mutex_;
  std::string read_;
};

// The first line the hub reads is the board's first status, with nothing
// before it, and no keepalive ever reaches a line: among tens of them, the
// hub tells FluidNC by its "$I", reads its settings and its homing
// configuration, and every console line gets its own answer.
TEST(FluidNcOverWebSocket, TheHubReadsTheBoardsLinesAndNeverAKeepalive) {
  vemro::testing::LanguageScope english("en");
  auto profile = profiles::DeviceProfile::for_firmware(profiles::Firmware::fluid_nc);
  profile.id = "atelier";
  // The port is a placeholder, as the board picks its own below; the test opens the transport
  // itself with the real one.
  profile.connection = profiles::Connection{profiles::Connection::WebSocket{"127.0.0.1", 0}};
  // A keepalive every 50 ms of the board's time, 5 times faster than ours.
  WebSocketBoard board(testing::quick_setup(profile), 5, 50);
  ASSERT_NE(board.port(), 0);
  auto opened = transport::open(LinkTarget{LinkTarget::WebSocket{"127.0.0.1", board.port()}}, 2000);
  ASSERT_TRUE(opened) << opened.error().message();
  auto recording = std::make_unique<RecordingTransport>(std::move(opened->transport));
  // Taken before the ownership moves into the link. It is valid only while the link keeps the
  // transport.
  RecordingTransport* read = recording.get();
  auto link = testing::start_link(std::move(recording), profile);
  ASSERT_TRUE(link);
  testing::StatusLog log(*link);
  ASSERT_TRUE(log.wait_connected());
  ASSERT_TRUE(log.wait_for(
      [&](const LinkStatus&) {
        const auto status = link->homing_status();
        return status && status->space.has_value();
      },
      10s, "FluidNC's homing configuration read"));
  EXPECT_EQ(link->homing_status()->kind, machine::ControllerKind::FluidNc);

  // The start-up's "$I" and the ten typed, each answered.
  const auto answers = [&] {
    return std::ranges::count_if(log.console(), [](const Notice& n) { return n.text.starts_with("[VER:"); });
  };
  // The lines are sent without waiting for answers in between, so that several can be outstanding
  // among the keepalives.
  for (int line = 0; line < 10; ++line) ASSERT_TRUE(link->send_command("$I"));
  ASSERT_TRUE(log.wait_for(
      [&](const LinkStatus&) {
        const auto snapshot = link->position_snapshot();
        // Eleven answers are the one from the start-up plus the ten typed here.
        return answers() >= 11 && snapshot && snapshot->ready;
      },
      10s, "every line answered"));

  // The order matters: the board goes on writing, so its record is copied second and holds at
  // least what the link had read. Copied first, it could be shorter than `bytes` and fail the
  // comparison.
  const std::string bytes = read->read_bytes();
  const std::string written = board.written();
  ASSERT_FALSE(written.empty());
  // Includes the line end. Without one, npos + 1 wraps to 0, the string is empty and the next
  // check fails.
  const std::string first_status = written.substr(0, written.find('\n') + 1);
  EXPECT_TRUE(first_status.starts_with("<Idle|MPos:")) << first_status;
  EXPECT_TRUE(bytes.starts_with(first_status)) << bytes.substr(0, 80);
  // Byte for byte what the controller wrote, up to what the link has read.
  EXPECT_EQ(bytes, written.substr(0, bytes.size()));
  EXPECT_EQ(bytes.find("PING"), std::string::npos);
  EXPECT_EQ(bytes.find("currentID"), std::string::npos);
  // Shows that keepalives really were sent during the exchange; without them, finding no "PING"
  // above would prove nothing.
  EXPECT_GT(board.pings(), 10);
  EXPECT_EQ(log.count_machine_events<machine::event::Error>(), 0u) << log.console_text(20);
  // The wait above accepts 11 or more, so this exact count catches an answer that came twice.
  EXPECT_EQ(answers(), 11) << log.console_text(30);
}

}  // namespace
}  // namespace vemro::link
