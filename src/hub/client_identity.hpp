#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "server/http_request.hpp"

namespace vemro::hub {

// A paired client as the handlers know it.
struct ClientIdentity {
  static constexpr std::size_t kMaxCharacters = 80;

  std::string device_id;    // the key of everything a device owns
  std::string device_name;  // what log lines and answers show
  std::string peer;

  // The device id from X-Vemro-Device and the name from X-Vemro-Client,
  // each cut to its first 80 characters; a field that is absent, empty or
  // only white space gives the peer address instead.
  static ClientIdentity from_request(const http_server::HttpRequest& request);

  bool operator==(const ClientIdentity&) const = default;
};

}  // namespace vemro::hub

namespace vemro::service {

// "%" and two hexadecimal digits become their byte; everything else,
// '+' included, stays; invalid UTF-8 sequences become U+FFFD.
std::string percent_decode(std::string_view text);

}  // namespace vemro::service
