#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/buffered_reader.hpp"
#include "net/http_response.hpp"

namespace vemro::net {

// A header given to a request: borrowed name and value, written as given.
using HeaderPair = std::pair<std::string_view, std::string_view>;

// Whether a request may reach the server twice. Sending a request again
// after the server may have taken it runs it twice: a relative move goes
// twice as far. Only a read of state may be repeated.
enum class Repeat : std::uint8_t { Never, Safe };

// One kept-alive HTTP/1.1 connection to one server, used by one thread at a
// time. Nothing is opened until the first request; dropping the record
// closes the socket.
class HttpConnection {
 public:
  // `host` is trimmed; an IPv6 address comes without brackets. The time-out
  // bounds each connect to one address, each read and each write.
  HttpConnection(std::string_view host, std::uint16_t port, std::chrono::nanoseconds timeout);

  // Used by the next connect, and at once by an open socket (a zero
  // time-out leaves the open socket's time-outs as they were).
  void set_timeout(std::chrono::nanoseconds timeout);

  // One attempt, on a fresh socket when the kept one was let go by the
  // server while idle, and a second attempt on a fresh socket only when the
  // first failed on a reused socket before the server could have taken the
  // request: the request could not be written whole. A request written
  // whole is sent again only when `repeat` is Safe and the server closed
  // (or reset) the socket before any byte of the answer; a time-out waiting
  // for the answer, or an answer that cannot be read, never: the server may
  // already have run the request.
  IoResult<HttpResponse> request(std::string_view method, std::string_view target,
                                 const std::vector<HeaderPair>& headers, std::string_view body,
                                 Repeat repeat = Repeat::Never);

  // One attempt: connects if needed, writes, reads, then keeps the socket
  // or closes it (on "Connection: close" and on every failure).
  IoResult<HttpResponse> send(std::string_view method, std::string_view target, const std::vector<HeaderPair>& headers,
                              std::string_view body);

  bool is_connected() const { return reader_.has_value(); }
  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }

 private:
  struct Failure {
    IoError error;
    bool written = false;     // the whole request went out
    bool unanswered = false;  // then the server closed before any answer
  };
  std::expected<HttpResponse, Failure> attempt(std::string_view method, std::string_view target,
                                               const std::vector<HeaderPair>& headers, std::string_view body);

  std::string host_;
  std::uint16_t port_;
  std::chrono::nanoseconds timeout_;
  std::optional<BufferedReader> reader_;
};

namespace http {

// The Host value: "[host]:port" for an IPv6 address, the host alone on
// port 80, otherwise "host:port".
std::string host_value(std::string_view host, std::uint16_t port);

// The request head as it goes on the wire: request line, Host, the given
// headers in their order, a Content-Length when there is a body or the
// method is exactly POST or PUT, and the blank line.
std::string request_head(std::string_view method, std::string_view target, std::string_view host, std::uint16_t port,
                         const std::vector<HeaderPair>& headers, std::size_t body_size);

}  // namespace http
}  // namespace vemro::net
