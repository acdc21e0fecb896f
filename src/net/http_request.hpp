#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vemro::net {

// A request as its users build it; only its target is read here.
struct HttpRequest {
  std::string method = {};
  std::string target = {};  // the path, optionally followed by "?" and the query
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::string body = {};

  // The target up to the first "?".
  std::string_view path() const;
};

namespace http {

// The decoded value of the first query pair whose decoded key is `name`
// (case counts); a pair without "=" has an empty value. Absent when the
// target has no query or no such key.
std::optional<std::string> query_param(const HttpRequest& request, std::string_view name);

}  // namespace http
}  // namespace vemro::net
