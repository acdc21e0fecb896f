/*
 * Sends HTTP/1.1 requests over one kept socket and decides when a failed one may go out again.
 * Both request and send go through attempt, which connects if needed, writes head and body, and
 * reads the answer. An engaged reader_ means a socket is kept; a failed attempt leaves it empty,
 * so the next one starts on a fresh connection. The flags in Failure tell request how far the
 * exchange got.
 */
#include "net/http_connection.hpp"

#include <fmt/format.h>

#include "i18n/trim.hpp"
#include "net/http_connect.hpp"

namespace vemro::net {

namespace http {

std::string host_value(std::string_view host, std::uint16_t port) {
  // The port is given apart, so a colon in the host marks an IPv6 address. Port 80 is kept here:
  // "::1" gives "[::1]:80".
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  if (port == 80) return std::string(host);
  return fmt::format("{}:{}", host, port);
}

std::string request_head(std::string_view method, std::string_view target, std::string_view host, std::uint16_t port,
                         const std::vector<HeaderPair>& headers, std::size_t body_size) {
  std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", method, target, host_value(host, port));
  for (const auto& [name, value] : headers) {
    fmt::format_to(std::back_inserter(head), "{}: {}\r\n", name, value);
  }
  // An empty POST or PUT still says "Content-Length: 0", while a GET without a body has no such
  // line.
  if (body_size > 0 || method == "POST" || method == "PUT") {
    fmt::format_to(std::back_inserter(head), "Content-Length: {}\r\n", body_size);
  }
  head += "\r\n";
  return head;
}

}  // namespace http

HttpConnection::HttpConnection(std::string_view host, std::uint16_t port, std::chrono::nanoseconds timeout)
    : host_(i18n::trim(host)), port_(port), timeout_(timeout) {}

void HttpConnection::set_timeout(std::chrono::nanoseconds timeout) {
  timeout_ = timeout;
  const std::uint32_t ms = http::timeout_ms(timeout);
  if (reader_ && ms > 0) {
    reader_->stream().set_read_timeout(ms);
    reader_->stream().set_write_timeout(ms);
  }
}

std::expected<HttpResponse, HttpConnection::Failure> HttpConnection::attempt(std::string_view method,
                                                                             std::string_view target,
                                                                             const std::vector<HeaderPair>& headers,
                                                                             std::string_view body) {
  if (!reader_) {
    auto stream = http::connect(host_, port_, timeout_);
    // Both flags stay false: nothing was sent.
    if (!stream) return std::unexpected(Failure{std::move(stream.error())});
    reader_.emplace(std::move(*stream));
  }
  // The socket goes on any failure because a half-sent request or half-read answer would be mixed
  // into the next exchange. The error is taken by value, so it outlives the reader.
  auto fail = [this](IoError error, bool written, bool unanswered) {
    reader_.reset();
    return std::unexpected(Failure{std::move(error), written, unanswered});
  };

  // A request that could not be written whole never reached the server
  // complete, so the server cannot have run it.
  const std::string head = http::request_head(method, target, host_, port_, headers, body.size());
  if (auto written = reader_->stream().write_all(head); !written) return fail(written.error(), false, false);
  if (!body.empty()) {
    if (auto written = reader_->stream().write_all(body); !written) return fail(written.error(), false, false);
  }

  // The reader counts over the whole life of the socket, earlier answers included, so only the
  // difference tells whether this answer began.
  const std::uint64_t received_before = reader_->bytes_received();
  auto response = http::read_response(*reader_, method == "HEAD");
  if (!response) {
    const bool nothing_came = reader_->bytes_received() == received_before;
    // An orderly close shows in at_end(), a reset as ConnectionAborted. A time-out is neither, so
    // it never counts as unanswered. Both facts are read before fail destroys the reader.
    const bool peer_closed = reader_->at_end() || response.error().kind == IoKind::ConnectionAborted;
    return fail(response.error(), true, nothing_came && peer_closed);
  }
  if (http::should_close(*response)) reader_.reset();
  return std::move(*response);
}

IoResult<HttpResponse> HttpConnection::send(std::string_view method, std::string_view target,
                                            const std::vector<HeaderPair>& headers, std::string_view body) {
  auto result = attempt(method, target, headers, body);
  if (!result) return std::unexpected(std::move(result.error().error));
  return std::move(*result);
}

IoResult<HttpResponse> HttpConnection::request(std::string_view method, std::string_view target,
                                               const std::vector<HeaderPair>& headers, std::string_view body,
                                               Repeat repeat) {
  // A socket the server let go while it was idle is left before the request
  // goes out, rather than found closed once the request was written.
  if (reader_ && !reader_->idle_and_open()) reader_.reset();
  // Noted before the attempt, which may itself open a socket and make is_connected() true.
  const bool reused = is_connected();
  auto first = attempt(method, target, headers, body);
  if (first) return std::move(*first);
  const Failure& failure = first.error();
  // A write that breaks off on a reused socket is repeated even with Repeat::Never. A time-out
  // while waiting for the answer has written true and unanswered false, so it is final even with
  // Repeat::Safe.
  const bool may_repeat = !failure.written || (repeat == Repeat::Safe && failure.unanswered);
  // A failure on a fresh socket is no sign of a connection that went stale, so it is reported at
  // once.
  if (!reused || !may_repeat) return std::unexpected(std::move(first.error().error));
  // The failed attempt emptied reader_, so this one connects anew, and its result is final.
  return send(method, target, headers, body);
}

}  // namespace vemro::net
