#pragma once

// A small HTTP client for the black-box tests: it writes exactly the bytes
// a test gives and reads the answer to the end of the stream, so that
// malformed requests and closed connections can be seen as they are.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vemro::hub::testing {

struct Reply {
  int status = 0;  // 0: the connection closed without an answer
  std::string head;
  std::string body;
  // The value of the first header field of that name (any case).
  std::optional<std::string> header(std::string_view name) const;
};

Reply parse_reply(const std::string& raw);

using Headers = std::vector<std::pair<std::string, std::string>>;

// "METHOD target HTTP/1.1", the headers, a Content-Length when there is a
// body, the empty line and the body.
std::string request_text(std::string_view method, std::string_view target, const Headers& headers = {},
                         std::string_view body = {});

// A connection to the hub on loopback from a chosen local address
// (127.0.0.1 by default; any 127.x.y.z is ours as well).
class Client {
 public:
  explicit Client(std::uint16_t port, const char* from = "127.0.0.1");
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view bytes);
  // What the socket takes of the bytes within the wait (0: nothing, it is
  // full); none once the connection failed or was closed.
  std::optional<std::size_t> send_some(std::string_view bytes, int wait_ms = 50);
  void shutdown_write();
  // Closes the connection: its system sends the end of the stream.
  void close();
  // The port it leaves from.
  std::uint16_t local_port() const;
  // Everything until the hub closes (bounded); the raw bytes.
  std::string read_all(int timeout_ms = 120'000);
  // Nothing comes, not even the end of the stream, within the time: the
  // hub holds the connection.
  bool quiet_for(int timeout_ms);
  // Whether the hub closed the connection within the wait, without a byte.
  bool closed_silently(int timeout_ms);

 private:
  int fd_ = -1;
};

// One whole exchange.
Reply round_trip(std::uint16_t port, std::string_view request, const char* from = "127.0.0.1");
Reply get(std::uint16_t port, std::string_view target, const Headers& headers = {});

}  // namespace vemro::hub::testing
