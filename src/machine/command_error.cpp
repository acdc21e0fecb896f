/*
 * Turns a refusal into the sentence shown to the user, and builds the refusals that need more than
 * a kind. A CommandError carries its kind and a few data fields, and text() combines them when
 * called, so the fixed wording follows the current language while a stored message stays as it was
 * written. A refusal from a dry run is condensed to a count and its first blocking message, with
 * the whole report kept beside them.
 */
#include "machine/command_error.hpp"

#include "checks/preflight_report.hpp"
#include "i18n/text.hpp"

namespace vemro::machine {

// The switch has no default, which lets a compiler warn when a new kind has no wording. A value
// outside the enumerators falls through to the stored message.
std::string CommandError::text() const {
  switch (kind) {
    case JobRunning:
      return i18n::text_string("commande refusée : un job est en cours", "command refused: a job is running");
    case NoPausedJob: return i18n::text_string("aucun job en pause à reprendre", "no paused job to resume");
    case NoJob: return i18n::text_string("aucun job à arrêter", "no job to abort");
    case JogCancelUnderWay:
      return i18n::text_string("une annulation du déplacement est en cours", "a jog cancel is under way");
    case NotIdle:
      // The state is filled in by not_idle(); an error built from the kind alone would show the
      // default state here.
      return i18n::format("commande refusée : la machine n'est pas au repos ({})",
                          "command refused: the machine is not idle ({})", state.to_text());
    case Alarm:
      return i18n::text_string("la machine est en alarme : déverrouillez-la ou faites un retour à l'origine",
                               "the machine is in alarm: unlock it or home it");
    case Restarting:
      return i18n::text_string("le contrôleur redémarre : patientez", "the controller is restarting: please wait");
    case ConfirmationMissing:
      return i18n::text_string("confirmation absente, expirée ou déjà utilisée : redemandez-la",
                               "confirmation missing, expired or already used: ask for it again");
    case ConfirmationRequired:
      return i18n::text_string("cette commande démarre la broche : une confirmation est nécessaire",
                               "this command starts the spindle: a confirmation is required");
    case InvalidValue:
      if (message.empty()) return i18n::text_string("valeur invalide", "invalid value");
      return i18n::format("valeur invalide : {}", "invalid value: {}", message);
    case EmptyJob: return i18n::text_string("le job est vide", "the job is empty");
    case Unsupported:
      return i18n::text_string("le contrôleur ne propose pas cette fonction",
                               "the controller does not offer this feature");
    case Text: return message;
    case PreflightBlocked:
      return i18n::format("contrôle avant envoi : {} problème(s) bloquant(s) — {}",
                          "pre-send check: {} blocking problem(s) — {}", blocking, message);
    case JobCheckOutdated:
      return i18n::text_string("la machine a changé pendant le contrôle du job : contrôlez-le de nouveau",
                               "the machine changed while the job was checked: check it again");
    case ControllerUnread:
      return i18n::text_string("réglages pas encore lus : attendez que la machine réponde",
                               "settings not read yet: wait for the machine to answer");
  }
  return message;
}

// Expects a report with at least one blocking finding. Without one the result is still
// PreflightBlocked, with a count of 0 and an empty message.
CommandError CommandError::preflight_blocked(preflight::PreflightReport report) {
  std::size_t blocking = 0;
  std::string first;
  for (const auto& finding : report.findings) {
    if (!finding.is_blocking()) continue;
    // The increment runs for each blocking finding, but the comparison holds only for the first. A
    // warning followed by blocking findings A and B gives a count of 2 and the message of A. The
    // message is copied, so the report stays whole.
    if (blocking++ == 0) first = finding.message;
  }
  CommandError error = preflight_blocked(blocking, std::move(first));
  // The report is moved last, after the loop has read it. Being shared, it is not duplicated when
  // the error is copied; the defaulted comparison compares the pointers, so errors built
  // separately from equal reports are not equal.
  error.report = std::make_shared<const preflight::PreflightReport>(std::move(report));
  return error;
}

// Unlike CommandError::text(), this gives finished text: a caller that stores it keeps the
// language of the moment of the call. Only grblHAL gets the hint about its setting; every other
// kind gets the general wording.
std::string single_axis_homing_refusal(ControllerKind kind) {
  if (kind == ControllerKind::GrblHal) {
    return i18n::text_string(
        "prise d'origine d'un seul axe désactivée sur ce contrôleur (bit 1 de $22) : faites la "
        "prise d'origine complète, ou activez-la dans les réglages du contrôleur",
        "single-axis homing is disabled on this controller (bit 1 of $22): home all axes, or "
        "enable it in the controller settings");
  }
  return i18n::text_string(
      "ce contrôleur ne fait pas la prise d'origine d'un seul axe : faites la prise d'origine "
      "complète ($H)",
      "this controller does not home a single axis: home all axes ($H)");
}

}  // namespace vemro::machine
