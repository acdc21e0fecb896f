/*
 * Builds the translated sentences that explain why a probing run stopped or cannot start.
 * interruption_text() sorts the machine's events into those that end a run, which get a text, and
 * those that do not; the other functions cover causes that come from the owner or the link.
 */
#include "probe/run_events.hpp"

#include "i18n/text.hpp"

namespace vemro::probe {

std::optional<std::string> interruption_text(const RunEvent& event) {
  if (std::holds_alternative<run_event::ControllerReset>(event)) {
    return i18n::text_string("palpage interrompu par la remise à zéro du contrôleur",
                             "probing interrupted by the controller reset");
  }
  if (const auto* alarm = std::get_if<run_event::Alarm>(&event)) {
    // Advice written for this alarm code takes the place of the general sentence, which is the
    // fallback with the code and its explanation.
    if (auto advice = alarm_advice(alarm->code)) return advice;
    return i18n::format("palpage interrompu par l'alarme {} : {}", "probing interrupted by alarm {}: {}", alarm->code,
                        alarm->text);
  }
  if (const auto* error = std::get_if<run_event::Error>(&event)) {
    return i18n::format("palpage interrompu par l'erreur {} : {}", "probing interrupted by error {}: {}", error->code,
                        error->text);
  }
  if (std::holds_alternative<run_event::ConnectionLost>(event)) {
    return i18n::text_string("palpage interrompu : liaison perdue", "probing interrupted: connection lost");
  }
  // The probe report is the one event that gets here: the run itself judges whether it made
  // contact.
  return std::nullopt;
}

std::string interrupted_text(std::string_view reason) {
  return i18n::format("palpage interrompu : {}", "probing interrupted: {}", reason);
}

std::string stop_text() {
  return i18n::text_string("palpage interrompu : ARRÊT demandé", "probing interrupted: STOP requested");
}

std::string cancelled_text() { return i18n::text_string("palpage annulé", "probing cancelled"); }

std::string position_unknown_text() {
  return i18n::text_string("position de l'outil inconnue : attendez que la machine réponde",
                           "tool position unknown: wait for the machine to respond");
}

}  // namespace vemro::probe
