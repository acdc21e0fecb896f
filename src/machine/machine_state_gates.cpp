// The commands that act on what the controller is doing, gated by what a
// controller of the GRBL family takes in the state it reports: a command
// that it would ignore is refused, with what to do instead, rather than
// answered as done.
#include "i18n/text.hpp"
#include "machine/machine_core.hpp"

namespace vemro::machine {

namespace {

std::unexpected<CommandError> refused_text(std::string text) {
  return std::unexpected(CommandError::text_of(std::move(text)));
}

}  // namespace

std::expected<void, CommandError> MachineCore::gate_unlock() const {
  if (options.firmware_family != FirmwareFamily::Grbl) return {};
  const GrblState state = state_for_gates();
  switch (state.kind) {
    case GrblState::Unknown:
    case GrblState::Idle:
    case GrblState::Alarm: return {};
    case GrblState::Home:
      return refused_text(i18n::text_string(
          "déverrouillage refusé : la machine est en prise d'origine (Home) ; déverrouillez-la une fois la prise "
          "d'origine finie",
          "unlock refused: the machine is homing (Home); unlock it once the homing is over"));
    case GrblState::Sleep:
      return refused_text(i18n::text_string(
          "déverrouillage refusé : le contrôleur est en veille (Sleep) et ne lit aucune ligne ; réveillez-le par une "
          "remise à zéro",
          "unlock refused: the controller sleeps (Sleep) and reads no line; wake it with a soft reset"));
    default: break;
  }
  return refused_text(i18n::format("rien à déverrouiller : la machine n'est pas en alarme ({})",
                                   "nothing to unlock: the machine is not in alarm ({})", state.to_text()));
}

std::expected<void, CommandError> MachineCore::gate_hold_without_job() const {
  const bool grbl = options.firmware_family == FirmwareFamily::Grbl;
  const GrblState state = state_for_gates();
  // GRBL takes no feed hold while it homes: only a reset stops it.
  if (sender.homing_in_flight() || (grbl && state.kind == GrblState::Home)) {
    return refused_text(i18n::text_string("une prise d'origine ne se met pas en pause : utilisez ARRÊT pour "
                                          "l'arrêter",
                                          "a homing search cannot be paused: use STOP to stop it"));
  }
  if (!grbl) return {};
  if (auto gate = gate_restart(); !gate) return gate;
  switch (state.kind) {
    case GrblState::Alarm: return std::unexpected(CommandError(CommandError::Alarm));
    case GrblState::Check:
    case GrblState::Sleep: return std::unexpected(CommandError::not_idle(state));
    default: return {};
  }
}

std::expected<void, CommandError> MachineCore::gate_cycle_start() const {
  if (options.firmware_family != FirmwareFamily::Grbl) return {};
  // A feed hold that no report shows yet brakes a moving machine all the
  // same: a cycle start that reaches it then is dropped.
  const GrblState state = hold().value_or(view.state());
  if (state.kind != GrblState::Hold || state.sub_state != 1) return {};
  return refused_text(i18n::text_string(
      "reprise refusée : la machine ralentit encore pour s'arrêter (Hold:1) ; reprenez une fois arrêtée (Hold:0)",
      "resume refused: the machine is still slowing down to its hold (Hold:1); resume once it has stopped "
      "(Hold:0)"));
}

std::expected<void, CommandError> MachineCore::gate_client_jog_cancel() const {
  // A halted board moves no jog: there is nothing to cancel, and it reads
  // nothing but its own way out.
  if (auto gate = gate_halted_board(); !gate) return gate;
  if (options.firmware_family != FirmwareFamily::Grbl || jog_under_way()) return {};
  const GrblState state = view.state();
  if (sender.homing_in_flight() || (state.kind == GrblState::Home && view.status().feed > 0)) {
    return refused_text(
        i18n::text_string("aucun déplacement à annuler : une prise d'origine est en cours ; arrêtez-la par ARRÊT",
                          "no jog to cancel: a homing search is under way; stop it with STOP"));
  }
  if (state.kind == GrblState::Alarm || state.kind == GrblState::Check || state.kind == GrblState::Sleep) {
    return refused_text(i18n::format("aucun déplacement à annuler : la machine ne se déplace pas ({})",
                                     "no jog to cancel: the machine is not moving ({})", state.to_text()));
  }
  if (state.kind != GrblState::Run) return {};
  return refused_text(i18n::format(
      "aucun déplacement à annuler : la machine exécute un autre mouvement ({}) ; mettez-la en pause, ou arrêtez-la "
      "par ARRÊT",
      "no jog to cancel: the machine runs another move ({}); pause it, or stop it with STOP", state.to_text()));
}

}  // namespace vemro::machine
