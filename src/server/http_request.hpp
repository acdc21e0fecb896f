#pragma once

#include <optional>
#include <string>

// What the server hands to the hub: one request, reduced to the parts the
// hub uses, and who sent it.
namespace vemro::http_server {

struct HttpRequest {
  std::string method;  // the request line's first word, ASCII upper case
  std::string target;  // the second word as sent: path, '?' query, '#' fragment
  std::string peer;    // the peer's IP address, no port
  std::string body;    // exactly Content-Length bytes, when they were read
  // The header fields the hub reads, percent-decoded; absent when not sent.
  std::optional<std::string> authorization;
  std::optional<std::string> client;  // X-Vemro-Client
  std::optional<std::string> device;  // X-Vemro-Device
  std::optional<std::string> lang;    // X-Vemro-Lang
};

}  // namespace vemro::http_server
