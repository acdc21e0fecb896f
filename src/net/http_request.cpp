/*
 * Splits a request target into its path and its decoded query values.
 */
#include "net/http_request.hpp"

#include "net/percent_coding.hpp"

namespace vemro::net {

std::string_view HttpRequest::path() const {
  const std::string_view target_view = target;
  // Without a "?", find gives npos and the whole target is the path. The view points into target
  // and lasts no longer than it does.
  return target_view.substr(0, target_view.find('?'));
}

namespace http {

std::optional<std::string> query_param(const HttpRequest& request, std::string_view name) {
  const std::string_view target = request.target;
  const auto mark = target.find('?');
  if (mark == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(mark + 1);
  for (;;) {
    const auto amp = rest.find('&');
    // Pieces are cut before decoding, so an encoded "%26" or "%3D" stays part of its key or value.
    // In "/a?x=1&x=2" the name "x" gives "1".
    const std::string_view piece = rest.substr(0, amp);
    const auto equals = piece.find('=');
    const std::string_view key = piece.substr(0, equals);
    if (percent_decode(key) == name) {
      return equals == std::string_view::npos ? std::string() : percent_decode(piece.substr(equals + 1));
    }
    if (amp == std::string_view::npos) return std::nullopt;
    rest = rest.substr(amp + 1);
  }
}

}  // namespace http
}  // namespace vemro::net
