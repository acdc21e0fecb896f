// The timers of the owner's turn: status polling, the start-up queries, and
// the watches on a controller reset and on a silent link.
#include <algorithm>
#include <array>

#include "i18n/text.hpp"
#include "machine/machine.hpp"

namespace vemro::machine {

namespace {

constexpr std::uint64_t kPollInterval = 200;
constexpr std::uint64_t kStartupQueriesDelay = 1500;
constexpr std::uint64_t kResetWatch = 2500;
// GRBL sends no status report while it homes, and a homing cycle on a large
// machine takes far longer than the silence limit: the watch then waits
// this long for its end.
constexpr std::uint64_t kHomingSilence = 120000;

// Time since `since`, 0 when the clock is behind it.
std::uint64_t elapsed(std::uint64_t now, std::uint64_t since) { return now > since ? now - since : 0; }

}  // namespace

void Machine::on_link_open(std::uint64_t now_ms) {
  clock_ = now_ms;
  opened_at_ = now_ms;
  startup_queries_at_ = now_ms + kStartupQueriesDelay;
  output_.push_back('?');
  last_query_at_ = now_ms;
}

void Machine::tick(std::uint64_t now_ms) {
  clock_ = std::max(clock_, now_ms);
  if (!opened_at_) return;

  if (!last_query_at_ || elapsed(clock_, *last_query_at_) >= kPollInterval) {
    output_.push_back('?');
    last_query_at_ = clock_;
  }

  if (startup_queries_at_ && clock_ >= *startup_queries_at_) queue_startup_queries();

  if (reset_at_ && elapsed(clock_, *reset_at_) > kResetWatch) {
    notice(kNoticeInfo,
           i18n::text_string("pas d'annonce après la remise à zéro : reprise des échanges",
                                  "no startup message after the reset: resuming communication"));
    recover_after_reset();
  }

  // Only status reports count as signs of life: a controller that still
  // answers "ok" but no longer reports is stuck. The end of a homing cycle
  // counts too: the reports come back only after it.
  const bool homing = homing_in_flight();
  if (homing_watched_ && !homing) homing_ended_at_ = clock_;
  homing_watched_ = homing;
  const std::uint64_t last_sign =
      std::max(last_report_at_.value_or(*opened_at_), homing_ended_at_.value_or(0));
  const std::uint64_t quiet = elapsed(clock_, last_sign);
  bool silent = quiet > options_.silent_link_ms;
  // While it homes, the watch neither announces the silence nor its end.
  if (silent && homing && quiet <= std::max(options_.silent_link_ms, kHomingSilence)) silent = silent_;
  if (silent != silent_) {
    silent_ = silent;
    if (silent) {
      notice(kNoticeWarning,
             i18n::text_string("le contrôleur ne répond plus (liaison muette)",
                                    "the controller no longer responds (silent link)"));
      events_.push_back(event::LinkSilent{});
    } else {
      events_.push_back(event::LinkBack{});
    }
  }

  job_timers();

  if (bridge_) {
    bridge_->tick(clock_);
    take_bridge_replies();
  }
  pump();
}

void Machine::queue_startup_queries() {
  startup_queries_at_.reset();
  static constexpr std::array<std::string_view, 4> kQueries = {"$I", "$$", "$#", "$G"};
  for (const auto query : kQueries) {
    const bool waiting = std::any_of(pending_.begin(), pending_.end(),
                                     [&](const PendingCommand& p) { return p.text == query; });
    if (!waiting) queue_line(std::string(query), LineKind::Query);
  }
}

void Machine::recover_after_reset() {
  reset_at_.reset();
  reset_to_continue_ = false;
  queue_startup_queries();

  std::vector<std::string> lines;
  if (std::exchange(stop_spindle_after_reset_, false)) {
    if (in_alarm_) {
      notice(kNoticeInfo,
             i18n::text_string("broche et arrosage coupés par la remise à zéro",
                                    "spindle and coolant turned off by the reset"));
    } else {
      lines.emplace_back("M5");
      lines.emplace_back("M9");
    }
  }
  if (std::exchange(stop_accessories_after_reset_, false)) {
    if (in_alarm_) {
      notice(kNoticeInfo, i18n::text_string(
                              "commandes d'arrêt des accessoires non envoyées : machine en alarme",
                              "accessory stop commands not sent: machine in alarm"));
    } else {
      for (const auto& line : options_.accessory_stop_lines) {
        if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(line);
      }
    }
  }
  for (auto& line : lines) queue_line(std::move(line), LineKind::Command);
  for (auto& line : std::exchange(after_reset_lines_, {})) queue_line(std::move(line), LineKind::Command);
  in_alarm_ = false;
}

void Machine::soft_reset(std::uint8_t byte) {
  // Whatever was not written yet would reach a controller that has just
  // forgotten everything: only the reset byte goes.
  output_.assign(1, static_cast<char>(byte));
  drop_lines_for_restart();
  expected_position_.reset();
  expected_modal_.reset();
  reported_modal_.reset();
  in_alarm_ = false;
  reset_at_ = clock_;
  forget_vacuum_after_coolant_stop();
}

void Machine::drop_lines_for_restart() {
  pending_.clear();
  in_flight_.clear();
  probe_cycle_.reset();
  interrupt_tool_sequence();
}

void Machine::forget_vacuum_after_coolant_stop() {
  if (options_.vacuum_lines && lines_use_coolant(options_.vacuum_lines->first)) vacuum_state_ = 2;
}

}  // namespace vemro::machine
