// The answers a controller that stands still will never give: the lines
// that wait for them are told lost, and what waited on them ends.
#include <optional>
#include <string>

#include "gcode/gcode_lines.hpp"
#include "i18n/text.hpp"
#include "machine/machine_core.hpp"

namespace vemro::machine {

namespace {

std::string lost_answer_text(const InFlightLine& line) {
  if (line.is_job) {
    return i18n::format("le contrôleur n'a jamais répondu à la ligne {} du job « {} »",
                        "the controller never answered job line {} “{}”", line.source_line, line.text);
  }
  return i18n::format("le contrôleur n'a jamais répondu à la ligne « {} »", "the controller never answered the line “{}”",
                      line.text);
}

bool is_job_kind(LineKind kind) {
  return kind == LineKind::JobLine || kind == LineKind::Marker || kind == LineKind::PauseAction ||
         kind == LineKind::BoardFileStart;
}

}  // namespace

void MachineCore::note_unsent(const PendingCommand& line, std::string reason) {
  if (line.ticket != 0) unsent_reasons.try_emplace(line.ticket, std::move(reason));
}

void MachineCore::watch_answers() {
  // Behind a translator the state reported is the translator's own guess:
  // a line it does not know to keep the board busy (a bed levelling, a wait
  // for the operator's click) would be told lost while it runs.
  if (watch.restarting() || bridge) return;
  if (const std::size_t lost = answers.report(clock, view.state().kind, sender.traffic(), sender.in_flight())) {
    drop_lost_answers(lost);
  }
}

void MachineCore::drop_lost_answers(std::size_t count) {
  std::optional<std::string> units_reason;
  bool job_line_lost = false;
  for (; count > 0; --count) {
    const std::optional<InFlightLine> lost = sender.answer();
    if (!lost) break;
    std::string text = lost_answer_text(*lost);
    notice(kNoticeWarning, i18n::format("{} : sa réponse n'est plus attendue", "{}: its answer is no longer awaited",
                                        text));
    if (lost->modes.any() && !units_reason) units_reason = text;
    if (gcode::line_probes(lost->text)) {
      probing.end_cycle();
      probing.interrupt_sequence();
    }
    job_line_lost = job_line_lost || is_job_kind(lost->kind);
    event(event::Error{std::move(text), lost->text, lost->is_job, lost->source_line, 0});
  }
  if (units_reason) {
    // Whether the controller took the units of the lost line is not known:
    // the driver's lines that waited for it would guess.
    for (const PendingCommand& dropped : sender.drop_units_guesses()) {
      notice(kNoticeWarning, i18n::format("ligne « {} » non envoyée : {}", "line “{}” not sent: {}", dropped.text,
                                          *units_reason));
      note_unsent(dropped, *units_reason);
    }
  }
  // The job's place in its program is no longer known.
  if (job_line_lost && jobs.loaded()) jobs.end(false);
}

}  // namespace vemro::machine
