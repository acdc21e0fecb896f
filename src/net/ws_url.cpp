/*
 * Splits an address typed by a user into host and port by cutting away the scheme and the path,
 * then looking for brackets or a single colon.
 */
#include "net/ws_url.hpp"

#include <optional>

#include "base/read_number.hpp"
#include "i18n/trim.hpp"

namespace vemro::net::ws {

WsAddress parse_url(std::string_view address, std::uint16_t default_port) {
  std::string_view text = i18n::trim(address);
  for (const std::string_view scheme : {"http://", "https://", "ws://", "wss://"}) {
    if (text.starts_with(scheme)) text.remove_prefix(scheme.size());
  }
  // This must follow the removal of the scheme, whose own slashes would otherwise end the text at
  // "http:".
  text = text.substr(0, text.find('/'));

  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close != std::string_view::npos) {
      const std::string_view after = text.substr(close + 1);
      std::optional<std::uint16_t> port;
      if (after.starts_with(':')) port = base::read_digits<std::uint16_t>(after.substr(1));
      // In "[fe80::1]:81" the bracket closes at index 8, so the host is the 7 characters from
      // index 1.
      return {std::string(text.substr(1, close - 1)), port.value_or(default_port)};
    }
  }
  // Only a lone colon can introduce a port; with several, as in "fe80::1", the whole text is the
  // host.
  const auto colon = text.find(':');
  if (colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
    if (const auto port = base::read_digits<std::uint16_t>(text.substr(colon + 1))) {
      return {std::string(text.substr(0, colon)), *port};
    }
  }
  return {std::string(text), default_port};
}

}  // namespace vemro::net::ws
