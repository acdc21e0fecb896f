#pragma once

#include <string>

namespace vemro::http_server::testing {

// `count` header fields of a request head, one per line.
inline std::string fields(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "X-F" + std::to_string(i) + ": v\r\n";
  return text;
}

}  // namespace vemro::http_server::testing
