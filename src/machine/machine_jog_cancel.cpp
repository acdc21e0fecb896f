// The jog cancel, from the byte that starts it until the machine is seen
// at rest, and the jogs refused meanwhile.
#include <algorithm>
#include <string>

#include "i18n/text.hpp"
#include "machine/machine_core.hpp"

namespace vemro::machine {

namespace {

bool is_jog(const std::string& line) { return line.starts_with("$J="); }

}  // namespace

void MachineCore::cancel_jog() {
  view.forget_expectations();
  // Only jog lines are dropped: the other lines waiting may belong to a
  // running job (its markers, the lines that park it) and must still go.
  for (const PendingCommand& jog : sender.drop_waiting_jogs()) {
    note_unsent(jog, i18n::format("déplacement annulé avant l'envoi de la ligne « {} »",
                                  "jog cancelled before the line “{}” was sent", jog.text));
  }
  sender.push(kJogCancelByte);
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
  const auto jog_line = [](const auto& line) { return is_jog(line.text); };
  return view.state().kind == GrblState::Jog || std::ranges::any_of(sender.pending(), jog_line) ||
         std::ranges::any_of(sender.in_flight(), jog_line);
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
    sender.push(kJogCancelByte);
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

}  // namespace vemro::machine
