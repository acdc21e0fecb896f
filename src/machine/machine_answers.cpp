// The answers a controller that stands still will never give: the lines
// that wait for them are told lost, and what waited on them ends; the
// lines a controller's restart took with it are named.
#include <algorithm>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace

void MachineCore::tell_lines_not_run() {
  const auto named = [](LineKind kind, std::string_view text) {
    switch (kind) {
      case LineKind::JobLine:
      case LineKind::Marker:
      case LineKind::BoardFileStart: return false;
      case LineKind::Query: {
        const auto& reads = StartupQueries::kFluidNcHomingReads;
        return std::find(StartupQueries::kLines.begin(), StartupQueries::kLines.end(), text) ==
                   StartupQueries::kLines.end() &&
               std::find(reads.begin(), reads.end(), text) == reads.end();
      }
      case LineKind::Command:
      case LineKind::PauseAction: break;
    }
    return true;
  };
  std::string lines;
  const auto name = [&](std::string_view text) {
    if (!lines.empty()) lines += ", ";
    lines += i18n::format("« {} »", "“{}”", text);
  };
  for (const InFlightLine& line : sender.in_flight()) {
    if (named(line.kind, line.text)) name(line.text);
  }
  // After a reset of the hub's own, what waited keeps the road it had.
  if (!watch.restarting()) {
    for (const PendingCommand& line : sender.pending()) {
      if (line.units == UnitsStep::None && named(line.kind, line.text)) name(line.text);
    }
  }
  if (lines.empty()) return;
  notice(kNoticeWarning, i18n::format("le contrôleur a redémarré : il n'a pas exécuté {}",
                                      "the controller restarted: it did not run {}", lines));
}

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
    return;
  }
  wake_after_jog_cancel();
}

void MachineCore::drop_lost_answers(std::size_t count) {
  // The controller may still run the lines it did not answer, and those
  // behind them in its buffer, with no one following them: it is reset
  // first, and nothing that waited goes. Standing still, GRBL keeps its
  // position across a reset. The reset byte is written before anything is
  // said of the loss (see Session::run).
  const std::deque<InFlightLine>& in_flight = sender.in_flight();
  const std::vector<InFlightLine> lost(in_flight.begin(),
                                       in_flight.begin() + static_cast<std::ptrdiff_t>(std::min(count, in_flight.size())));
  if (lost.empty()) return;
  for (const InFlightLine& line : lost) {
    std::string text = lost_answer_text(line);
    notice(kNoticeWarning, i18n::format("{} : sa réponse n'est plus attendue", "{}: its answer is no longer awaited",
                                        text));
    event(event::Error{std::move(text), line.text, line.is_job, line.source_line, 0});
  }
  const std::string reason = lost_answer_text(lost.front());
  for (const PendingCommand& waiting : sender.pending()) {
    if (waiting.units != UnitsStep::None) continue;
    notice(kNoticeWarning, i18n::format("ligne « {} » non envoyée : {}", "line “{}” not sent: {}", waiting.text, reason));
    note_unsent(waiting, reason);
  }
  const UserModes modes = user_modes();
  soft_reset(reset_byte());
  // The user's inches, inverse time and incremental distance come back
  // once the controller greets, as after a stop.
  modes_after_reset = {.inches = modes_after_reset.inches || modes.inches,
                       .inverse_time = modes_after_reset.inverse_time || modes.inverse_time,
                       .incremental = modes.incremental ? modes.incremental : modes_after_reset.incremental};
  notice(kNoticeWarning,
         i18n::text_string("contrôleur remis à zéro, à l'arrêt : il n'exécutera aucune ligne dont le hub n'attend plus "
                           "la réponse",
                           "controller reset while it stands still: it will run none of the lines whose answer the hub "
                           "no longer awaits"));
  // The job's lines in the controller are gone with the reset.
  if (jobs.loaded()) jobs.end(false);
}

}  // namespace vemro::machine
