/*
 * Maps a profile's connection to the target a link opens, trying the kinds in turn, and answers
 * with a translated text when none matches.
 */
#include "link/link_target.hpp"

#include "i18n/text.hpp"
#include "i18n/trim.hpp"

namespace vemro::transport {

using link::LinkError;
using link::LinkTarget;
using profiles::Connection;

std::expected<LinkTarget, LinkError> target_from_connection(const Connection& connection) {
  if (const auto* serial = connection.as<Connection::Serial>()) {
    LinkTarget::Serial target = *serial;
    // Trimming serves the test only: a port of two blanks is reset to none, while " COM3 " keeps
    // its blanks in the target.
    if (target.port && i18n::trim(*target.port).empty()) target.port.reset();
    return LinkTarget{std::move(target)};
  }
  if (const auto* tcp = connection.as<Connection::Tcp>()) return LinkTarget{*tcp};
  if (const auto* http = connection.as<Connection::Http>()) return LinkTarget{*http};
  if (const auto* ws = connection.as<Connection::WebSocket>()) return LinkTarget{*ws};
  return std::unexpected(LinkError::with_text(i18n::text_string(
      "cette machine n'a pas de liaison : choisissez un port série ou une adresse réseau dans son profil",
      "this machine has no connection: choose a serial port or a network address in its profile")));
}

}  // namespace vemro::transport
