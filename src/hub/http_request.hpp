#pragma once

#include <optional>
#include <string>
#include <string_view>

// What the hub's HTTP server hands to the router: one request, reduced to
// the parts the hub uses, and who sent it.
namespace vemro::hub {

struct HttpRequest {
  std::string method;  // the request line's first word, ASCII upper case
  std::string target;  // the second word as sent: path, '?' query, '#' fragment
  std::string peer;    // the peer's IP address, no port
  std::string body;    // exactly Content-Length bytes
  // The header fields the hub reads, percent-decoded; absent when not sent.
  std::optional<std::string> authorization;
  std::optional<std::string> client;  // X-Vemro-Client
  std::optional<std::string> device;  // X-Vemro-Device
  std::optional<std::string> lang;    // X-Vemro-Lang
};

// A paired client as the handlers know it.
struct ClientIdentity {
  static constexpr std::size_t kMaxCharacters = 80;

  std::string device_id;    // the key of everything a device owns
  std::string device_name;  // what log lines and answers show
  std::string peer;

  // The device id from X-Vemro-Device and the name from X-Vemro-Client,
  // each cut to its first 80 characters; a field that is absent, empty or
  // only white space gives the peer address instead.
  static ClientIdentity from_request(const HttpRequest& request);

  bool operator==(const ClientIdentity&) const = default;
};

}  // namespace vemro::hub

namespace vemro::service {

// "%" and two hexadecimal digits become their byte; everything else,
// '+' included, stays; invalid UTF-8 sequences become U+FFFD.
std::string percent_decode(std::string_view text);

}  // namespace vemro::service
