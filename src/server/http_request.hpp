#pragma once

#include <cstddef>
#include <optional>
#include <string>

// What the server hands to the hub: one request, reduced to the parts the
// hub uses, and who sent it.
namespace vemro::http_server {

// The memory that serving a request takes besides its body (the body's
// parsed form, say), counted with its connection's against the bound on
// the memory of the server's connections for as long as the request is
// served.
class RequestMemory {
 public:
  // Counts `bytes` more when they fit under the bound, else counts nothing
  // and answers false: the caller must do without them (nothing is closed
  // to make room). What was counted is given back once the request is
  // answered.
  virtual bool reserve(std::size_t bytes) = 0;

 protected:
  ~RequestMemory() = default;
};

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
  // Where the request's other memory is counted; none for a request that
  // no connection carries.
  RequestMemory* memory = nullptr;
};

}  // namespace vemro::http_server
