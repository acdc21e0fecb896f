/*
 * Checks how the client reads responses: where a body ends, how headers are kept, which malformed
 * or oversized input is refused, and what the error says. Most tests go through answer(), which
 * plays one raw response from a loopback server and returns the client's result. Whether the
 * server then closes or holds the socket matters as much as the bytes, since it separates a client
 * that stops at the right place from one that waits for more. The last test works on response
 * objects without a network.
 */
#include "net/http_response.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "net/http_connection.hpp"
#include "net/script_server.hpp"
#include "support/language_scope.hpp"

namespace vemro::net {
namespace {

using namespace std::chrono_literals;
using testing::Peer;
using testing::ScriptServer;

// HoldOpen proves that the client found the end by itself; Close is for bodies that run to the end
// of the stream and for input that is cut short.
enum class After { Close, HoldOpen };

// The response that a client reads when the server answers its request
// with `raw`, then closes or keeps the socket open. A client that reads
// further than it should then waits for its time-out and fails.
IoResult<HttpResponse> answer(std::string raw, After after = After::Close, std::string_view method = "GET") {
  ScriptServer server({[raw, after](Peer& peer) {
    peer.read_request();
    peer.send(raw);
    if (after == After::HoldOpen) peer.wait_for_close();
  }});
  // Declared after the server so that it is destroyed first: closing the client's socket releases
  // a handler in wait_for_close, and the server's destructor can then join its thread. The 2 s
  // limit is shorter than the peer's 5 s bound, so a client that reads too far times out before
  // the server lets go.
  HttpConnection connection("127.0.0.1", server.port(), 2s);
  return connection.send(method, "/", {}, "");
}

TEST(HttpReadResponse, Bodies) {
  struct Case {
    std::string raw;
    After after;
    std::uint16_t status;
    std::string body;
  };
  // Lines may end in a bare line feed, spaces around a length are ignored, and chunk extensions
  // and trailers are left out of the body. Chunk sizes are hexadecimal: 3 and A give 3 + 10 = 13
  // bytes. With neither a length nor chunks, the body lasts until the server closes.
  const Case kCases[] = {
      {"HTTP/1.0 404\r\n\r\n", After::Close, 404, ""},
      {"HTTP/1.1 999 Odd\r\nContent-Length: 0\r\n\r\n", After::HoldOpen, 999, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length:  12 \r\n\r\nhello world!", After::HoldOpen, 200, "hello world!"},
      {"HTTP/1.1 200 OK\nContent-Length: 2\n\nok", After::HoldOpen, 200, "ok"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;x=y\r\nabcd\r\n0\r\nX-Trailer: t\r\n\r\n",
       After::HoldOpen, 200, "abcd"},
      // Chunked wins over a declared length, whatever the case and the other codings.
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n"
       "3\r\nabc\r\nA\r\n0123456789\r\n0\r\n\r\n",
       After::HoldOpen, 200, "abc0123456789"},
      {"HTTP/1.1 200 OK\r\n\r\nuntil the end", After::Close, 200, "until the end"},
      // No body is read after these, whatever length is declared.
      {"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", After::HoldOpen, 204, ""},
      {"HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", After::HoldOpen, 304, ""},
      {"HTTP/1.1 100 Continue\r\nContent-Length: 5\r\n\r\n", After::HoldOpen, 100, ""},
  };
  for (const auto& c : kCases) {
    auto response = answer(c.raw, c.after);
    ASSERT_TRUE(response.has_value()) << c.raw << " -> " << response.error().text;
    EXPECT_EQ(response->status, c.status) << c.raw;
    EXPECT_EQ(response->body, c.body) << c.raw;
  }
  // A reply to HEAD may declare a length yet carries no body; waiting for the 5 bytes would end in
  // a time-out.
  auto head = answer("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", After::HoldOpen, "HEAD");
  ASSERT_TRUE(head.has_value()) << head.error().text;
  EXPECT_EQ(head->body, "");
}

TEST(HttpReadResponse, HeadersAsReceived) {
  // The line without a colon is dropped without failing the response, names and values are
  // trimmed, and repeated headers stay separate and in order.
  auto response = answer(
      "HTTP/1.1 200 OK\r\nX-A:  b  \r\nno colon here\r\n  Set-Cookie: 1\r\nSet-Cookie: 2\r\n"
      "Content-Length: 0\r\n\r\n",
      After::HoldOpen);
  ASSERT_TRUE(response.has_value()) << response.error().text;
  const std::vector<HttpHeader> expected = {
      {"X-A", "b"}, {"Set-Cookie", "1"}, {"Set-Cookie", "2"}, {"Content-Length", "0"}};
  EXPECT_EQ(response->headers, expected);
  // Lookup ignores case and returns the first of the two Set-Cookie values.
  EXPECT_EQ(response->header("set-COOKIE"), "1");
  EXPECT_EQ(response->header("x-b"), std::nullopt);
}

TEST(HttpReadResponse, Failures) {
  const vemro::testing::LanguageScope english("en");
  struct Case {
    std::string raw;
    After after;
    IoKind kind;
    std::string text;  // empty: the platform's own
  };
  // Some numbers sit just past a limit: status 65536 does not fit 16 bits, and a chunk size of 1
  // followed by sixteen hexadecimal zeros is 2^64, beyond 64 bits. Chunk size 10000001 is
  // hexadecimal for 268435457, one byte over the 268435456 allowed for a body. A stream that ends
  // inside chunk data is UnexpectedEof, but one that ends where the next chunk size should start
  // is InvalidData.
  const Case kCases[] = {
      {"", After::Close, IoKind::InvalidData, "connection closed before the HTTP response"},
      {"HTTP/1.1\r\n\r\n", After::HoldOpen, IoKind::InvalidData, "unreadable HTTP response: “HTTP/1.1”"},
      {"ICY 200 OK\r\n\r\n", After::HoldOpen, IoKind::InvalidData, "unreadable HTTP response: “ICY 200 OK”"},
      {"HTTP/1.1 2x0 OK\r\n\r\n", After::HoldOpen, IoKind::InvalidData, "unreadable HTTP response: “HTTP/1.1 2x0 OK”"},
      {"HTTP/1.1 65536 OK\r\n\r\n", After::HoldOpen, IoKind::InvalidData,
       "unreadable HTTP response: “HTTP/1.1 65536 OK”"},
      {"HTTP 200 OK\r\n\r\n", After::HoldOpen, IoKind::InvalidData, "unreadable HTTP response: “HTTP 200 OK”"},
      {"HTTP/1.1 200 OK\r\nServer: x\r\n", After::Close, IoKind::InvalidData,
       "connection closed in the middle of the HTTP headers"},
      {"HTTP/1.1 200 OK\r\nServer: x", After::Close, IoKind::InvalidData, "HTTP headers too long or cut short"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", After::HoldOpen, IoKind::InvalidData,
       "unreadable HTTP chunk size"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\n", After::HoldOpen, IoKind::InvalidData,
       "unreadable HTTP chunk size"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n", After::HoldOpen,
       IoKind::InvalidData, "unreadable HTTP chunk size"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n", After::Close, IoKind::InvalidData,
       "chunked HTTP body cut short"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(1024, '0') + "\r\n", After::HoldOpen,
       IoKind::InvalidData, "HTTP headers too long or cut short"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\nabcd", After::Close, IoKind::UnexpectedEof, ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000001\r\n", After::HoldOpen, IoKind::InvalidData,
       "HTTP body too large"},
      {"HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n", After::HoldOpen, IoKind::InvalidData,
       "unreadable HTTP body length"},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", After::HoldOpen, IoKind::InvalidData,
       "unreadable HTTP body length"},
      // Refused before any body byte: the server sends none and holds on.
      {"HTTP/1.1 200 OK\r\nContent-Length: 268435457\r\n\r\n", After::HoldOpen, IoKind::InvalidData,
       "HTTP body too large"},
      // The limit itself is accepted: the client goes on to read the body.
      {"HTTP/1.1 200 OK\r\nContent-Length: 268435456\r\n\r\nab", After::Close, IoKind::UnexpectedEof, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", After::Close, IoKind::UnexpectedEof, ""},
  };
  for (const auto& c : kCases) {
    auto response = answer(c.raw, c.after);
    ASSERT_FALSE(response.has_value()) << c.raw;
    EXPECT_EQ(response.error().kind, c.kind) << c.raw << " -> " << response.error().text;
    // Where the message comes from the platform its wording can differ, so the kind alone is
    // checked.
    if (!c.text.empty()) {
      EXPECT_EQ(response.error().text, c.text) << c.raw;
    }
  }
}

TEST(HttpReadResponse, FrenchTexts) {
  // The texts follow the language in force while the response is read, so the scope must be open
  // before answer() runs.
  const vemro::testing::LanguageScope french("fr");
  auto status = answer("ICY 200 OK\r\n\r\n", After::HoldOpen);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().text, "réponse HTTP illisible : « ICY 200 OK »");
  // Uses the default After::Close: the missing final chunk is noticed because the stream ends.
  auto chunk = answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n");
  ASSERT_FALSE(chunk.has_value());
  EXPECT_EQ(chunk.error().text, "corps HTTP par morceaux coupé");
}

// The status line and the header block share one budget, every byte
// counted: exactly the budget passes, one byte more does not.
TEST(HttpReadResponse, HeadBudget) {
  const vemro::testing::LanguageScope english("en");
  const std::string status = "HTTP/1.1 200 OK\r\n";
  const std::string length = "Content-Length: 0\r\n";
  const std::string frame = "X-Pad: \r\n";
  // The last 2 bytes are the blank line that ends the head. The fixed parts take 17 + 19 + 9 + 2 =
  // 47 bytes, and the padding fills the rest of the budget.
  const std::size_t pad = http::kHeadBudget - status.size() - length.size() - frame.size() - 2;
  const std::string at_limit = status + "X-Pad: " + std::string(pad, 'p') + "\r\n" + length + "\r\n";
  // Guards the sum above: if the fixed parts change, this fails before the boundary checks can
  // mislead.
  ASSERT_EQ(at_limit.size(), http::kHeadBudget);
  auto accepted = answer(at_limit, After::HoldOpen);
  ASSERT_TRUE(accepted.has_value()) << accepted.error().text;
  // The long value must also arrive whole, not merely be accepted.
  EXPECT_EQ(accepted->header("x-pad")->size(), pad);

  // The same head with one more padding byte, so the size is the only reason for the refusal.
  const std::string over = status + "X-Pad: " + std::string(pad + 1, 'p') + "\r\n" + length + "\r\n";
  auto refused = answer(over, After::HoldOpen);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "HTTP headers too long or cut short");
}

TEST(HttpResponse, ShouldCloseAndText) {
  struct Case {
    std::vector<HttpHeader> headers;
    bool close;
  };
  // Only the first Connection header decides, so keep-alive followed by close does not close. Its
  // value must be close as a whole, in either case.
  const Case kCases[] = {
      {{}, false},
      {{{"Connection", "close"}}, true},
      {{{"connection", "CLOSE"}}, true},
      {{{"Connection", "keep-alive"}, {"Connection", "close"}}, false},
      {{{"Connection", "close, upgrade"}}, false},
  };
  for (const auto& c : kCases) {
    HttpResponse response;
    response.headers = c.headers;
    EXPECT_EQ(http::should_close(response), c.close) << (c.headers.empty() ? "" : c.headers[0].value);
  }
  HttpResponse response;
  // The two bytes of the accented letter are valid UTF-8 and stay, while the lone FF byte becomes
  // the replacement character.
  response.body = "caf\xC3\xA9 \xFF!";
  EXPECT_EQ(response.text(), "café \xEF\xBF\xBD!");
}

}  // namespace
}  // namespace vemro::net
