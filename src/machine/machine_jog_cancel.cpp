// The jog cancel, from the byte that starts it until the machine is seen
// at rest, and the jogs refused meanwhile.
#include <algorithm>
#include <string>

#include "i18n/text.hpp"
#include "machine/machine_core.hpp"

namespace vemro::machine {

void MachineCore::cancel_jog() {
  view.forget_expectations();
  // Only jog lines are dropped: the other lines waiting may belong to a
  // running job (its markers, the lines that park it) and must still go.
  for (const PendingCommand& jog : sender.drop_waiting_jogs()) {
    note_unsent(jog, i18n::format("déplacement annulé avant l'envoi de la ligne « {} »",
                                  "jog cancelled before the line “{}” was sent", jog.text));
  }
  sender.push_jog_cancel();
  // Behind a translator the board's own cancel is the translator's; while
  // a job is loaded no jog runs.
  if (bridge || jobs.loaded()) return;
  const std::uint64_t ticket = sender.ticket();
  sender.cancel_jogs_in_flight();
  // Followed until the machine has stopped when anything may still move
  // it: a jog line in flight, a report showing it jogging, or none since
  // the last answer.
  const bool may_jog = sender.jog_cancel_under_way() || view.state().kind == GrblState::Jog ||
                       view.lines_at_last_report() <= view.lines_at_last_ack();
  if (!may_jog) return;
  if (!jog_cancel) jog_cancel.emplace();
  if (ticket != 0 && !jog_cancel->waited_for_by(ticket)) jog_cancel->tickets.push_back(ticket);
  jog_cancel->since = clock;
  jog_cancel->stopped = false;
}

bool MachineCore::jog_under_way() const {
  const auto jog_line = [](const auto& line) { return is_jog_line(line.text); };
  return view.state().kind == GrblState::Jog || std::ranges::any_of(sender.pending(), jog_line) ||
         std::ranges::any_of(sender.in_flight(), jog_line) || sender.jog_answered_unreported();
}

GrblState MachineCore::with_jog_under_way(GrblState state) const {
  return state.kind == GrblState::Idle && jog_under_way() ? GrblState{GrblState::Jog, 0} : state;
}

std::expected<void, CommandError> MachineCore::gate_jog_cancel() const {
  if (!jog_cancel_holds_lines() && !jog_cancel_unconfirmed) return {};
  return std::unexpected(CommandError(CommandError::JogCancelUnderWay));
}

void MachineCore::follow_jog_cancel() {
  const bool jogging = view.state().kind == GrblState::Jog;
  if (!jogging) jog_cancel_unconfirmed = false;
  if (!jog_cancel || jog_cancel->stopped) return;
  if (jogging) {
    // Again only while the report shows it moving: at feed 0 the jog is
    // at the end of its braking, where a cancel may reach GRBL just as the
    // jog ends and leave it suspended (see wake_after_jog_cancel).
    if (view.status().feed > 0) sender.push_jog_cancel();
  } else if (!sender.jog_cancel_under_way()) {
    jog_cancel_stopped();
  }
}

void MachineCore::forget_jog_cancel_ticket(std::uint64_t ticket) {
  if (!jog_cancel) return;
  std::erase(jog_cancel->tickets, ticket);
  if (jog_cancel->tickets.empty()) jog_cancel.reset();
}

void MachineCore::jog_cancel_stopped() {
  if (!jog_cancel) return;
  jog_cancel->stopped = true;
  if (jog_cancel->tickets.empty()) jog_cancel.reset();
}

void MachineCore::wake_after_jog_cancel() {
  // GRBL sends no report while it homes: the Idle shown is from before.
  if (view.kind() != ControllerKind::Grbl || !sender.jog_cancel_since_answer() || sender.homing_in_flight()) return;
  if (view.state().kind != GrblState::Idle || answers.still_ms(clock) < kJogCancelWakeMs) return;
  // A dwell or a spindle start may keep the answer of its line while the
  // controller reports Idle.
  const auto waits_by_design = [](const InFlightLine& line) { return AnswerWatch::own_wait_ms(line.text) != 0; };
  if (std::ranges::any_of(sender.in_flight(), waits_by_design)) return;
  sender.forget_jog_cancel_sent();
  sender.push('~');
  notice(kNoticeWarning,
         i18n::text_string("le contrôleur ne lit plus de ligne depuis une annulation de déplacement : départ de cycle "
                           "envoyé pour le réveiller",
                           "the controller has read no line since a jog cancel: cycle start sent to wake it"));
}

}  // namespace vemro::machine
