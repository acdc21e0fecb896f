/*
 * Turns a link error into text for people, in French or English: fixed sentences for most kinds,
 * while a refusal supplies its own text and a Message carries it ready made.
 */
#include "link/link_error.hpp"

#include "i18n/text.hpp"

namespace vemro::link {

std::string LinkError::message() const {
  switch (kind) {
    case Refused: return refusal.text();
    case Cancelled: return i18n::text_string("commande annulée par l'ARRÊT", "command cancelled by STOP");
    case Closed:
      return i18n::text_string("la liaison avec la machine est fermée", "the connection to the machine is closed");
    case NotResponding:
      return i18n::text_string("la liaison avec la machine ne répond pas",
                               "the connection to the machine is not responding");
    case Message: return text;
    case NoUsbPort:
      return i18n::text_string(
          "aucun port USB trouvé : vérifiez que la machine est branchée et allumée, puis rafraîchissez la liste des ports",
          "no USB port found: check that the machine is plugged in and switched on, then refresh the port list");
  }
  return {};
}

// Callable only on an expiring error: a Message gives up its string without a copy, so the error
// must not be read afterwards.
std::string LinkError::into_text() && {
  if (kind == Message) return std::move(text);
  return message();
}

}  // namespace vemro::link
