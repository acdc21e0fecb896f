/*
 * Speaks HTTP/1.1 over a plain loopback socket, so that a test decides which bytes go out, when,
 * and how the connection ends. request_text builds the request, a Client connects in its
 * constructor and carries the bytes, and parse_reply splits what read_all gathered; round_trip
 * chains these steps for one exchange. The Client's methods share one descriptor, which is -1
 * after a failed connection or close(), so connected() is to be checked before sending.
 */
#include "raw_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/ascii_case.hpp"

namespace vemro::hub::testing {

std::optional<std::string> Reply::header(std::string_view name) const {
  // Starts at the line feed that ends the status line, which is thus never taken for a header. The
  // first header of that name wins.
  std::size_t at = head.find("\r\n");
  while (at != std::string::npos && at + 2 < head.size()) {
    const std::size_t end = head.find("\r\n", at + 2);
    const std::string_view line = std::string_view(head).substr(at + 2, end - at - 2);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && base::equals_ignoring_ascii_case(line.substr(0, colon), name)) {
      std::string_view value = line.substr(colon + 1);
      while (value.starts_with(' ')) value.remove_prefix(1);
      return std::string(value);
    }
    at = end;
  }
  return std::nullopt;
}

Reply parse_reply(const std::string& raw) {
  Reply reply;
  const std::size_t end = raw.find("\r\n\r\n");
  // “HTTP/1.1 ” takes 9 characters and the status 3, hence 12 at least. A reply cut before its
  // blank line gives a default Reply.
  if (raw.size() < 12 || end == std::string::npos) return reply;
  reply.status = std::stoi(raw.substr(9, 3));
  // Keeps the last header's own line end, which header() needs to find where that line stops.
  reply.head = raw.substr(0, end + 2);
  reply.body = raw.substr(end + 4);
  return reply;
}

std::string request_text(std::string_view method, std::string_view target, const Headers& headers,
                         std::string_view body) {
  std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: hub\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  // An empty body gets no Content-Length; a test that wants one passes it in the headers.
  if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "\r\n";
  text += body;
  return text;
}

Client::Client(std::uint16_t port, const char* from) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

bool Client::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test program.
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Gives 0 when there was no room within wait_ms, and nullopt when the connection failed.
std::optional<std::size_t> Client::send_some(std::string_view bytes, int wait_ms) {
  pollfd entry{fd_, POLLOUT, 0};
  if (::poll(&entry, 1, wait_ms) < 0) return std::nullopt;
  if ((entry.revents & (POLLERR | POLLHUP)) != 0) return std::nullopt;
  if ((entry.revents & POLLOUT) == 0) return 0;
  // Room for some bytes is not room for all: without MSG_DONTWAIT a large send could block here.
  const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? std::optional<std::size_t>(0) : std::nullopt;
  return static_cast<std::size_t>(sent);
}

void Client::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

void Client::close() {
  if (fd_ >= 0) ::close(fd_);
  // Keeps the destructor from closing a descriptor number that may since belong to another socket.
  fd_ = -1;
}

std::uint16_t Client::local_port() const {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
  return ntohs(local.sin_port);
}

std::string Client::read_all(int timeout_ms) {
  std::string raw;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buffer[16384];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd entry{fd_, POLLIN, 0};
    // Short waits let the deadline be checked again about every 50 ms.
    if (::poll(&entry, 1, 50) <= 0) continue;
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    raw.append(buffer, static_cast<std::size_t>(got));
  }
  return raw;
}

bool Client::quiet_for(int timeout_ms) {
  pollfd entry{fd_, POLLIN, 0};
  // A close by the server also makes the socket readable, so it counts as noise too.
  return ::poll(&entry, 1, timeout_ms) == 0;
}

bool Client::closed_silently(int timeout_ms) {
  pollfd entry{fd_, POLLIN, 0};
  if (::poll(&entry, 1, timeout_ms) <= 0) return false;
  char byte;
  // Zero is an orderly close, a negative result an error such as a reset; a byte received means
  // the server spoke first.
  return ::recv(fd_, &byte, 1, 0) <= 0;
}

Reply round_trip(std::uint16_t port, std::string_view request, const char* from) {
  Client client(port, from);
  if (!client.connected() || !client.send(request)) return {};
  return parse_reply(client.read_all());
}

Reply get(std::uint16_t port, std::string_view target, const Headers& headers) {
  return round_trip(port, request_text("GET", target, headers));
}

}  // namespace vemro::hub::testing
