/*
 * Exercises the HTTP client against a scripted loopback server: the exact bytes of a request, when
 * a socket is kept or replaced, and which failures may lead to a second send. Each scripted
 * handler serves one accepted connection, so the server's connection count shows whether the
 * client reconnected, and its recorded requests show what arrived. Tests call stop() before
 * reading those results, because it joins the server thread. The last tests cover connecting
 * itself, with its error kinds and the rounding of time-outs.
 */
#include "net/http_connection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "net/http_connect.hpp"
#include "net/script_server.hpp"
#include "support/language_scope.hpp"

namespace vemro::net {
namespace {

using namespace std::chrono_literals;
using testing::Peer;
using testing::ScriptServer;

// The declared length lets the client find the end of the body while the socket stays open, which
// the keep-alive tests depend on.
constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";

TEST(HttpRequestHead, HostLineAndContentLength) {
  struct Case {
    std::string_view method;
    std::string_view host;
    std::uint16_t port;
    std::size_t body_size;
    std::string_view expected;
  };
  // Port 80 is left out for a name or an IPv4 address, but an IPv6 literal goes in brackets and
  // keeps its port even then. POST and PUT announce a zero length, whereas GET has a
  // Content-Length only when there is a body. The method is compared with its case, so lower-case
  // post gets no zero length.
  const Case kCases[] = {
      {"GET", "192.168.1.20", 80, 0, "GET /x HTTP/1.1\r\nHost: 192.168.1.20\r\n\r\n"},
      {"GET", "192.168.1.20", 8080, 0, "GET /x HTTP/1.1\r\nHost: 192.168.1.20:8080\r\n\r\n"},
      {"GET", "::1", 80, 0, "GET /x HTTP/1.1\r\nHost: [::1]:80\r\n\r\n"},
      {"POST", "duet", 80, 0, "POST /x HTTP/1.1\r\nHost: duet\r\nContent-Length: 0\r\n\r\n"},
      {"PUT", "duet", 80, 0, "PUT /x HTTP/1.1\r\nHost: duet\r\nContent-Length: 0\r\n\r\n"},
      {"post", "duet", 80, 0, "post /x HTTP/1.1\r\nHost: duet\r\n\r\n"},
      {"GET", "duet", 80, 3, "GET /x HTTP/1.1\r\nHost: duet\r\nContent-Length: 3\r\n\r\n"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(http::request_head(c.method, "/x", c.host, c.port, {}, c.body_size), c.expected)
        << c.method << ' ' << c.host << ':' << c.port;
  }
  // Extra headers keep the caller's order, here X-B before X-A, and the query is passed through as
  // given.
  EXPECT_EQ(http::request_head("GET", "/rr_model?key=state", "duet", 80, {{"X-B", "2"}, {"X-A", "1"}}, 0),
            "GET /rr_model?key=state HTTP/1.1\r\nHost: duet\r\nX-B: 2\r\nX-A: 1\r\n\r\n");
}

TEST(HttpConnection, SendsExactlyTheRequestBytes) {
  for (const auto& where : {platform::SocketAddress::loopback_v4(0), platform::SocketAddress::loopback_v6(0)}) {
    ScriptServer server({[](Peer& peer) {
                          peer.read_request();
                          peer.send(kOk);
                        }},
                        where);
    // A machine may lack one of the loopback families, often IPv6; that address is logged and
    // skipped rather than failed.
    if (!server.ok()) {
      GTEST_LOG_(INFO) << "no loopback for " << where.to_string() << ": " << server.bind_error();
      continue;
    }
    const std::string host = where.host_text();
    // The spaces around the host must be gone from the Host line expected below, so the connection
    // has to trim them.
    HttpConnection connection(" " + host + " ", server.port(), 5s);
    auto response = connection.request("POST", "/rr_upload?name=a", {{"X-A", "b"}}, "abc");
    ASSERT_TRUE(response.has_value()) << response.error().text;
    // Joins the server thread, so the recorded list is complete when it is compared.
    server.stop();
    const std::string host_line = where.family == platform::SocketAddress::Family::V6
                                      ? fmt::format("[{}]:{}", host, server.port())
                                      : fmt::format("{}:{}", host, server.port());
    EXPECT_EQ(server.requests(), std::vector<std::string>{"POST /rr_upload?name=a HTTP/1.1\r\nHost: " + host_line +
                                                          "\r\nX-A: b\r\nContent-Length: 3\r\n\r\nabc"});
  }
}

TEST(HttpConnection, KeepsTheSocketUnlessTheServerSaysClose) {
  struct Case {
    std::string_view first_answer;
    int connections;
  };
  // The close value is matched whole and without regard to case: CLOSE costs a second connection,
  // while "close, upgrade" leaves the socket in use.
  const Case kCases[] = {
      {kOk, 1},
      {"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 5\r\n\r\nhello", 1},
      {"HTTP/1.1 200 OK\r\nConnection: close, upgrade\r\nContent-Length: 5\r\n\r\nhello", 1},
      {"HTTP/1.1 200 OK\r\nConnection: CLOSE\r\nContent-Length: 5\r\n\r\nhello", 2},
  };
  for (const auto& c : kCases) {
    const std::string first(c.first_answer);
    // Serves either outcome with one handler: requests after the first on the same socket get kOk,
    // while a replacement connection starts again with the case's first answer. An empty read
    // means the client has closed, which ends the handler.
    auto serve_all = [first](Peer& peer) {
      if (peer.read_request().empty()) return;
      peer.send(first);
      while (!peer.read_request().empty()) peer.send(kOk);
    };
    ScriptServer server({serve_all, serve_all});
    HttpConnection connection("127.0.0.1", server.port(), 5s);
    auto one = connection.request("GET", "/1", {}, "");
    ASSERT_TRUE(one.has_value()) << one.error().text;
    EXPECT_EQ(one->body, "hello");
    EXPECT_EQ(connection.is_connected(), c.connections == 1) << c.first_answer;
    auto two = connection.request("GET", "/2", {}, "");
    ASSERT_TRUE(two.has_value()) << two.error().text;
    // If the socket was kept, the handler is still waiting on it for another request, and stop()
    // would have to sit out the peer's read bound before it could join.
    connection = HttpConnection("127.0.0.1", server.port(), 5s);  // closes the socket
    server.stop();
    EXPECT_EQ(server.connections(), c.connections) << c.first_answer;
    // Two requests in total, whether they shared a socket or not, show that neither was sent
    // twice.
    EXPECT_EQ(server.requests().size(), 2u);
  }
}

// A server that lets a kept-alive socket go between two requests costs a
// new connection; the request reaches the server once.
TEST(HttpConnection, ReconnectsWhenAKeptAliveSocketWasClosed) {
  // Lets the test wait until the server has really closed the socket. Without it the second
  // request could go out before the close, and a different case would be tested.
  std::promise<void> closed;
  ScriptServer server({[&closed](Peer& peer) {
                         peer.read_request();
                         peer.send(kOk);
                         peer.close();
                         closed.set_value();
                       },
                       [](Peer& peer) {
                         peer.read_request();
                         peer.send("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond");
                       }});
  HttpConnection connection("127.0.0.1", server.port(), 5s);
  ASSERT_TRUE(connection.request("GET", "/first", {}, "").has_value());
  ASSERT_EQ(closed.get_future().wait_for(5s), std::future_status::ready);
  // Even a command may go out on a new connection here, since the old socket was closed before any
  // of its bytes were sent.
  auto second = connection.request("POST", "/rr_gcode", {}, "G1 X10");
  ASSERT_TRUE(second.has_value()) << second.error().text;
  EXPECT_EQ(second->body, "second");
  server.stop();
  EXPECT_EQ(server.connections(), 2);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[1].starts_with("POST /rr_gcode "));
}

// A server that reads a request on a kept-alive socket and closes it
// without answering may have run it: a command is reported as failed, only
// a read marked safe to repeat is sent again.
TEST(HttpConnection, SendsARequestTheServerReadAgainOnlyWhenSafe) {
  struct Case {
    std::string_view target;
    Repeat repeat;
    int connections;  // 2: sent again on a fresh one
  };
  const Case kCases[] = {
      {"/rr_gcode?gcode=G91%0AG1%20X10", Repeat::Never, 1},
      {"/rr_model?key=state&flags=d99vn", Repeat::Safe, 2},
  };
  for (const auto& c : kCases) {
    // Answers the first request so that the socket is kept, then reads the second one and closes
    // without a reply. From the client's side the second request may have been carried out.
    ScriptServer server({[](Peer& peer) {
                           peer.read_request();
                           peer.send(kOk);
                           peer.read_request();
                           peer.close();
                         },
                         [](Peer& peer) {
                           // Reached only if the client connects again, which it should do for the
                           // Repeat::Safe case.
                           peer.read_request();
                           peer.send(kOk);
                         }});
    HttpConnection connection("127.0.0.1", server.port(), 5s);
    ASSERT_TRUE(connection.request("GET", "/first", {}, "").has_value());
    auto second = connection.request("GET", c.target, {}, "", c.repeat);
    EXPECT_EQ(second.has_value(), c.connections == 2) << c.target;
    if (!second) {
      EXPECT_EQ(second.error().kind, IoKind::InvalidData) << second.error().text;
    }
    server.stop();
    EXPECT_EQ(server.connections(), c.connections) << c.target;
    const auto requests = server.requests();
    // The server records a request before the handler closes the socket, so the unanswered attempt
    // counts too: one for Repeat::Never, two for Repeat::Safe.
    const auto sent = std::count_if(requests.begin(), requests.end(), [&](const std::string& r) {
      return r.starts_with(fmt::format("GET {} ", c.target));
    });
    EXPECT_EQ(sent, c.connections) << c.target;
  }
}

// Once the server may have taken the request, sending it again could run a
// G-code twice: such failures are returned, never retried.
TEST(HttpConnection, NeverResendsARequestTheServerMayHaveTaken) {
  {
    // Here the very first request on a new socket goes unanswered. It fails just as on a reused
    // socket, and the single connection shows that there was no retry.
    ScriptServer fresh({[](Peer& peer) {
      peer.read_request();
      peer.close();
    }});
    HttpConnection connection("127.0.0.1", fresh.port(), 5s);
    auto failed = connection.request("GET", "/", {}, "");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, IoKind::InvalidData);
    EXPECT_FALSE(connection.is_connected());
    fresh.stop();
    EXPECT_EQ(fresh.connections(), 1);
  }
  struct Case {
    std::string_view second_answer;  // empty: no answer at all
    IoKind kind;
  };
  // Three ways to fail after the request was read: silence, a status line that is not HTTP, and a
  // body that stops after 3 of its 9 declared bytes. Each has its own error kind, and after each
  // the socket must be dropped, since its state is no longer known.
  const Case kCases[] = {
      {"", IoKind::TimedOut},
      {"ICY 200 OK\r\n\r\n", IoKind::InvalidData},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\ncut", IoKind::UnexpectedEof},
  };
  for (const auto& c : kCases) {
    const std::string answer(c.second_answer);
    ScriptServer server({[answer](Peer& peer) {
      peer.read_request();
      peer.send(kOk);
      peer.read_request();
      if (answer.empty()) {
        // Keeps the socket open without a reply, so the client runs into its time-out instead of
        // seeing the end of the stream.
        peer.wait_for_close();
      } else {
        peer.send(answer);
        peer.close();
      }
    }});
    HttpConnection connection("127.0.0.1", server.port(), 5s);
    ASSERT_TRUE(connection.request("GET", "/first", {}, "").has_value());
    // Shortened only after the first exchange, so that setting up the connection keeps the
    // generous limit and the silent case still ends quickly.
    connection.set_timeout(100ms);
    auto second = connection.request("POST", "/rr_gcode", {}, "G1 X10");
    ASSERT_FALSE(second.has_value()) << c.second_answer;
    EXPECT_EQ(second.error().kind, c.kind) << second.error().text;
    EXPECT_FALSE(connection.is_connected());
    server.stop();
    EXPECT_EQ(server.connections(), 1) << c.second_answer;
    EXPECT_EQ(server.requests().size(), 2u) << c.second_answer;
  }
}

TEST(HttpConnect, FailuresKeepTheirKind) {
  // The error text is compared below and depends on the current language.
  const vemro::testing::LanguageScope english("en");
  auto unknown = http::connect("", 80, 1s);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind, IoKind::NotFound);
  EXPECT_TRUE(unknown.error().text.starts_with("address “” not found: ")) << unknown.error().text;

  std::uint16_t free_port = 0;
  {
    // Borrows a free port from a listener that is destroyed at the end of this block, so the
    // connection attempt that follows finds nobody listening.
    ScriptServer gone({});
    free_port = gone.port();
  }
  auto refused = http::connect("127.0.0.1", free_port, 1s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, IoKind::ConnectionRefused);

  ScriptServer server({});
  // A zero time-out fails even though this server is listening.
  EXPECT_FALSE(http::connect("127.0.0.1", server.port(), 0ns).has_value());
  // 1500 microseconds become 2 ms, and the same rounded value is set for reads and for writes.
  auto connected = http::connect("127.0.0.1", server.port(), 1500us);
  ASSERT_TRUE(connected.has_value()) << connected.error().text;
  EXPECT_EQ(connected->read_timeout(), 2u);
  EXPECT_EQ(connected->write_timeout(), 2u);
}

TEST(HttpConnect, TimeOutInWholeMillisecondsRoundedUp) {
  // Rounding up keeps a tiny non-zero duration from becoming 0. A year is 31,536,000,000 ms, too
  // much for 32 bits, so it is capped at the largest value instead of wrapping.
  EXPECT_EQ(http::timeout_ms(0ns), 0u);
  EXPECT_EQ(http::timeout_ms(1ns), 1u);
  EXPECT_EQ(http::timeout_ms(1000000ns), 1u);
  EXPECT_EQ(http::timeout_ms(1000001ns), 2u);
  EXPECT_EQ(http::timeout_ms(std::chrono::hours(24 * 365)), 4'294'967'295u);
}

}  // namespace
}  // namespace vemro::net
