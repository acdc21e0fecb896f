/*
 * Guards risky actions, such as starting the spindle or erasing controller data, with tokens that
 * serve once. issue() records a token with its action and time in the pending list and returns the
 * question to show; the confirmed command brings the token back, and take() removes the entry
 * before it judges the action and the age. consume() hands the same check to the Machine. Nothing
 * is stored here: the caller passes the list and the time.
 */
#include "machine/confirm.hpp"

#include <algorithm>

#include "i18n/text.hpp"
#include "machine/machine.hpp"

namespace vemro::confirm {

using machine::CommandError;
using machine::ConfirmAction;

namespace {

// Age of an entry; a clock behind the entry counts as no time at all.
std::uint64_t age(std::uint64_t now, std::uint64_t issued_at) { return now > issued_at ? now - issued_at : 0; }

}  // namespace

std::string prompt_text(ConfirmAction action) {
  switch (action) {
    case ConfirmAction::StartJob:
      return i18n::text_string(
          "Démarrer l'usinage ? La broche va tourner : restez près de la machine, la main sur l'arrêt "
          "d'urgence.",
          "Start machining? The spindle will turn: stay near the machine, with your hand on the emergency "
          "stop.");
    case ConfirmAction::ResumeJob:
      return i18n::text_string("Reprendre l'usinage ? La broche va redémarrer : éloignez les mains de l'outil.",
                               "Resume machining? The spindle will restart: keep your hands away from the tool.");
    case ConfirmAction::SpindleOn:
      return i18n::text_string("Démarrer la broche ? Éloignez les mains de l'outil.",
                               "Start the spindle? Keep your hands away from the tool.");
    case ConfirmAction::SpindleCommand:
      return i18n::text_string("Cette commande démarre la broche. L'envoyer ? Éloignez les mains de l'outil.",
                               "This command starts the spindle. Send it? Keep your hands away from the tool.");
    case ConfirmAction::ResetController:
      return i18n::text_string(
          "Effacer des données du contrôleur ? Les réglages ou les décalages effacés devront être refaits "
          "(une sauvegarde des réglages est gardée).",
          "Erase controller data? Erased settings or offsets will have to be set again (a settings backup "
          "is kept).");
    case ConfirmAction::Probing:
      return i18n::text_string(
          "Lancer le palpage ? La machine va se déplacer seule d'un point à l'autre, broche arrêtée : "
          "sonde branchée et testée, mains hors de la zone de travail, la main sur l'arrêt d'urgence.",
          "Start probing? The machine will move on its own from point to point, spindle off: probe "
          "connected and tested, hands out of the work area, a hand on the emergency stop.");
  }
  // Every listed action returns above, so only a value outside the enumeration gets here, and it
  // receives an empty question.
  return {};
}

machine::ConfirmationPrompt issue(machine::Confirmations& confirmations, ConfirmAction action, std::uint64_t now_ms) {
  ++confirmations.counter;
  // Instance 3 with counter 5 gives 3 * 4294967296 + 5 = 12884901893. The mask keeps a counter
  // that has outgrown 32 bits from spilling into the instance half.
  const std::uint64_t token = (confirmations.instance_number << 32) | (confirmations.counter & 0xFFFFFFFFu);
  // Expired entries that no command presents leave the list here. One aged exactly kValidityMs
  // stays, because take() still accepts it.
  std::erase_if(confirmations.pending,
                [&](const machine::Confirmation& entry) { return age(now_ms, entry.issued_at) > kValidityMs; });
  confirmations.pending.push_back({token, action, now_ms});
  return {prompt_text(action), token, action};
}

std::expected<void, CommandError> take(machine::Confirmations& confirmations, std::uint64_t token,
                                       ConfirmAction presented, ConfirmAction expected, std::uint64_t now_ms) {
  auto& pending = confirmations.pending;
  // A token shown under another action than its own finds nothing here, and its entry stays
  // pending.
  const auto found = std::find_if(pending.begin(), pending.end(), [&](const machine::Confirmation& entry) {
    return entry.token == token && entry.action == presented;
  });
  if (found == pending.end()) return std::unexpected(CommandError(CommandError::ConfirmationMissing));
  // Copied before the erase, which invalidates the iterator, because the checks below still need
  // the action and the time.
  const machine::Confirmation entry = *found;
  pending.erase(found);
  if (entry.action != expected || age(now_ms, entry.issued_at) > kValidityMs) {
    return std::unexpected(CommandError(CommandError::ConfirmationMissing));
  }
  return {};
}

std::expected<void, CommandError> consume(machine::Machine& machine, std::uint64_t token, ConfirmAction presented,
                                          ConfirmAction expected) {
  return machine.consume_confirmation(token, presented, expected);
}

}  // namespace vemro::confirm
