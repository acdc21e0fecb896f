// The reply dispatcher: every received line, in the order of the GRBL 1.1
// dialect's reply kinds. The translators of other boards synthesise the same
// lines, so this is the driver's only reply parser.
#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "base/read_number.hpp"
#include "gcode/fault_explanation.hpp"
#include "gcode/grbl_codes.hpp"
#include "i18n/text.hpp"
#include "i18n/trim.hpp"
#include "machine/commands_classify.hpp"
#include "machine/commands_moves.hpp"
#include "machine/machine_core.hpp"

namespace vemro::machine {

void MachineCore::dispatch_reply(std::string_view line) {
  const bool is_ok = line == "ok";
  const bool is_error = line.size() >= 6 && line.starts_with("error:");
  view.count_line(is_ok || is_error);
  if (is_ok || is_error) offsets_answer_open = false;

  if (line.size() > 1 && line.front() == '<' && line.back() == '>') {
    on_status_report(line);
    return;
  }
  // A reset drops what was in flight; answers still on their way belong to
  // lines that no longer count.
  if (watch.restarting() && (is_ok || line.starts_with("error:"))) {
    echo_if_verbose(line);
    return;
  }
  if (is_ok) {
    echo_if_verbose(line);
    on_ok();
  } else if (is_error) {
    on_error(line);
  } else if (line.size() >= 6 && line.starts_with("ALARM:")) {
    on_alarm(line);
  } else if (line.starts_with("Grbl") && line.find('[') != std::string_view::npos) {
    on_greeting(line);
  } else if (line.front() == '$') {
    on_setting_line(line);
  } else if (line.front() == '[') {
    on_bracket_line(line);
  } else {
    echo(line);
  }
}

void MachineCore::echo(std::string_view line) { notice(kNoticeReceived, std::string(line)); }

void MachineCore::echo_if_verbose(std::string_view line) {
  if (options.verbose) echo(line);
}

void MachineCore::on_status_report(std::string_view line) {
  view.read_status_report(line.substr(1, line.size() - 2));
  sender.status_reported();
  watch.report_seen(clock);
  sender.feed_hold().report(view.state());
  echo_if_verbose(line);
  watch_answers();
  motion_stop_after_report();
  leave_refused_homing();
  follow_jog_cancel();

  if (jobs.loaded()) {
    jobs.after_report();
    return;
  }
  ask_refused_startup_queries();
  if (view.state().kind != GrblState::Idle || watch.restarting() || probing.setter().sequence_active) return;
  probing.restore_after_restart();
}

void MachineCore::on_ok() {
  const auto answered = sender.answer();
  if (!answered) return;
  if (!answered->is_job) view.note_answered_line(answered->text);
  view.accept_modes(answered->modes);
  if (answered->homing_failed) return;
  const InFlightLine& line = *answered;
  switch (line.kind) {
    case LineKind::JobLine:
    case LineKind::Marker:
    case LineKind::BoardFileStart: jobs.line_answered(line); return;
    case LineKind::Command:
    case LineKind::Query:
    case LineKind::PauseAction: break;
  }
  const std::string_view text = line.text;
  if (line.kind == LineKind::Command && driver::commands::console_line_moves(text)) {
    move_answered_at = view.lines_received();
  }
  startup.answered(text, false);
  if (text == "$I") {
    view.build_info_answered();
    // FluidNC tells where homing puts each axis only through its
    // configuration, read once its answer has named it.
    if (view.kind() == ControllerKind::FluidNc) queue_homing_configuration_reads();
  } else if (text == "$$") {
    end_settings_write();
    event(event::SettingsRead{});
  } else if (text == "$F" || text == "$SD/List") {
    event(event::SdFilesRead{});
  } else if (text == "$ES") {
    event(event::SettingEnumerationRead{});
  } else if (const auto homing = driver::commands::homing_command(text); homing == "$H") {
    view.homing_done(std::nullopt);
    notice(kNoticeInfo, i18n::text_string("retour à l'origine terminé", "homing finished"));
    event(event::Homed{});
    queue_line("$#", LineKind::Query);
  } else if (homing == "$HX" || homing == "$HY" || homing == "$HZ") {
    const char letter = (*homing)[2];
    const bool all_homed_now = view.homing_done(static_cast<std::size_t>(letter - 'X'));
    notice(kNoticeInfo, i18n::format("retour à l'origine de l'axe {} terminé", "{} axis homing complete", letter));
    if (all_homed_now) event(event::Homed{});
    queue_line("$#", LineKind::Query);
  }
}

bool MachineCore::move_unreported() const {
  const auto moving = [](const auto& line) {
    return line.kind == LineKind::Command && driver::commands::console_line_moves(line.text);
  };
  return std::ranges::any_of(sender.pending(), moving) || std::ranges::any_of(sender.in_flight(), moving) ||
         view.lines_at_last_report() < move_answered_at;
}

void MachineCore::on_error(std::string_view line) {
  const std::string_view code_text = i18n::trim(line.substr(6));
  const auto code = base::read_unsigned<std::uint8_t>(code_text);
  const std::string explanation = code ? std::string(diagnostics::error_text(*code)) : std::string(code_text);
  const std::uint8_t number = code.value_or(0);

  const std::optional<InFlightLine> rejected = sender.answer(false);
  if (rejected && !rejected->is_job) view.note_answered_line(rejected->text);
  if (rejected && startup_read_put_off(*rejected, number)) {
    echo_if_verbose(line);
    return;
  }
  if (rejected && rejected->is_job) {
    notice(kNoticeWarning, i18n::format("erreur {} : {} (ligne {} du job : « {} »)", "error {}: {} (job line {}: “{}”)",
                                        number, explanation, rejected->source_line, rejected->text));
  } else if (rejected) {
    notice(kNoticeWarning, i18n::format("erreur {} : {} (ligne « {} »)", "error {}: {} (line “{}”)", number,
                                        explanation, rejected->text));
  } else {
    notice(kNoticeWarning, i18n::format("erreur {} : {}", "error {}: {}", number, explanation));
  }
  event::Error error{explanation, std::nullopt, false, 0, number};
  if (rejected) {
    error.line = rejected->text;
    error.job_line = rejected->is_job;
    error.source_line = rejected->source_line;
  }
  event(std::move(error));
  if (!rejected) return;
  startup.answered(rejected->text, number == code_of(GrblError::NotIdle));
  if (settings_write && rejected->kind == LineKind::Command &&
      std::ranges::find(settings_write->lines, rejected->text) != settings_write->lines.end()) {
    settings_write->refused.push_back(rejected->text);
  }

  const LineKind kind = rejected->kind;
  const std::string_view text = rejected->text;
  if (const auto homing = driver::commands::homing_command(text)) {
    const bool invalid = number == code_of(GrblError::UnknownDollarCommand);
    homing_refused = RefusedHoming{std::string(text), invalid};
    // A controller that homes one axis alone refuses only a line it cannot
    // read ("$HXY"): the advice would be wrong there.
    if (invalid && kind == LineKind::Command && *homing != "$H" &&
        driver::commands::single_axis_homing(homing_facts()) != SingleAxisHoming::Yes) {
      notice(kNoticeWarning, single_axis_homing_refusal(view.kind()));
    }
  }
  switch (kind) {
    case LineKind::JobLine:
    case LineKind::Marker:
    case LineKind::PauseAction:
      if (jobs.loaded()) {
        notice(kNoticeWarning, i18n::text_string("ligne refusée pendant le job : arrêt contrôlé",
                                                 "line rejected during the job: controlled stop"));
        jobs.stop();
      }
      break;
    case LineKind::Command:
    case LineKind::Query:
      if (probing.cycle() && text.find("G38") != std::string_view::npos) probing.end_cycle();
      if (probing.setter().sequence_active && kind == LineKind::Command) {
        probing.interrupt_sequence();
        // The measurement's lines sent after the rejected one still run: a
        // probing move among them would go down to its full depth.
        stop_motion();
      }
      break;
    case LineKind::BoardFileStart:
      if (jobs.has_board_file()) jobs.end(false);
      break;
  }
}

void MachineCore::on_alarm(std::string_view line) {
  const std::uint8_t code = base::read_unsigned<std::uint8_t>(i18n::trim(line.substr(6))).value_or(0);
  std::string text(diagnostics::alarm_text(view.kind(), code));
  notice(kNoticeWarning, i18n::format("alarme {} : {}", "alarm {}: {}", code, text));
  event(event::Alarm{std::move(text), code});
  // GRBL still answers "ok" to a homing line that ended in an alarm: that
  // answer must not mark any axis homed.
  sender.mark_homing_failed();
  const bool position_lost = loses_position(view.kind(), code);
  view.alarm(position_lost);
  if (code == code_of(GrblAlarm::DuetEmergencyStop)) stop_on_its_way = false;
  if (code == code_of(GrblAlarm::MarlinHalted) || code == code_of(GrblAlarm::SmoothiewareHalted)) {
    stop_on_its_way = false;
    view.board_halts(code);
    // A halted board does not restart by itself: a reset sent before the
    // halt ends here, with no greeting to wait for. The reads a greeting
    // would have brought are asked once it is out of its halt, or those
    // the reset dropped would be read no more.
    if (watch.restarting()) {
      startup.due();
      startup.dropped();
    }
    watch.reset_over();
  } else if (options.firmware_family == FirmwareFamily::Smoothieware) {
    // Smoothieware halts at every alarm (a limit switch, a homing or a
    // probe that failed): until its M999 it answers every other line "!!".
    view.board_halts(code_of(GrblAlarm::SmoothiewareHalted));
  }
  forget_vacuum_after_coolant_stop();
  probing.end_cycle();
  probing.interrupt_sequence();
  // A parked job survives an alarm that keeps the position: the operator
  // can unlock and resume.
  if (jobs.loaded() && !(jobs.paused() && !position_lost)) jobs.end(false);
}

void MachineCore::on_greeting(std::string_view line) {
  // A Marlin or Smoothieware board greets again, unasked, only when it has
  // restarted by itself (its reset button, a watchdog, a power dip, its USB
  // port found again): it counts from zero where it stands, its G92 offsets
  // gone. Its translator greets too when the link opens and after the hub's
  // own resets, and GRBL keeps its position through a reset.
  const bool first_greeting = !std::exchange(greeted_on_link, true);
  const bool board_family =
      options.firmware_family == FirmwareFamily::Marlin || options.firmware_family == FirmwareFamily::Smoothieware;
  // On native USB (Smoothieware, many Marlin boards) a restart takes the
  // port away, and the board greets only once the hub opens it again: the
  // first greeting of a link that follows a lost one.
  const bool found_again = first_greeting && std::exchange(port_found_again, false);
  const bool restarted_by_itself = board_family && ((!first_greeting && !watch.restarting()) || found_again);
  // A halted board restarts only so, as its halt told: that alarm has
  // already lost the position and said what to do.
  const bool halted = view.board_halted();
  view.read_greeting(line, options.firmware_family);
  if (options.firmware_family == FirmwareFamily::Grbl) {
    notice(kNoticeInfo, std::string(line));
  } else {
    std::string_view shown = line;
    if (const std::size_t bracket = line.find('['); bracket != std::string_view::npos) {
      shown = line.substr(bracket + 1);
      while (shown.ends_with(']')) shown.remove_suffix(1);
    }
    notice(kNoticeInfo, std::string(shown));
  }
  std::optional<std::string> restart_warning;
  if (restarted_by_itself) {
    view.board_restarted();
    if (found_again) {
      restart_warning = i18n::text_string(
          "la liaison avec la carte est revenue après la perte de son port : la carte a pu redémarrer, sa position "
          "et ses décalages de travail sont donc perdus. Refaites le retour à l'origine ($H) avant tout job",
          "the board's port came back after the link was lost: the board may have restarted, so its position and "
          "work offsets are lost. Home the machine again ($H) before any job");
      notice(kNoticeWarning, *restart_warning);
    } else if (!halted) {
      restart_warning = i18n::text_string(
          "la carte a redémarré d'elle-même : sa position et ses décalages de travail sont perdus. Refaites le "
          "retour à l'origine ($H) avant tout job",
          "the board restarted by itself: its position and work offsets are lost. Home the machine again ($H) "
          "before any job");
      notice(kNoticeWarning, *restart_warning);
    }
  }
  std::optional<std::string> build_warning;
  if (first_greeting && bridge && bridge->board_build().stop_in_turn) {
    build_warning = i18n::text_string(
        "cette carte Marlin est compilée sans l'analyseur d'urgence (EMERGENCY_PARSER) : elle lit l'ARRÊT (M112) à "
        "son tour, une fois finie la ligne qu'elle tient : jusqu'à un mouvement plus tard. Compilez son firmware "
        "avec EMERGENCY_PARSER pour un arrêt immédiat",
        "this Marlin board is built without the emergency parser (EMERGENCY_PARSER): it reads a STOP (M112) in "
        "turn, once the line it holds is done: up to one move later. Build its firmware with EMERGENCY_PARSER for "
        "a STOP at once");
    notice(kNoticeWarning, *build_warning);
  }
  stop_on_its_way = false;
  event(event::ControllerGreeted{std::string(line), view.kind(), std::move(restart_warning), std::move(build_warning)});

  // The controller has restarted: nothing sent before is answered any more,
  // and what waited was meant for the controller as it stood before (a
  // go-to or jogs queued then must not reach it ahead of its start-up
  // queries).
  tell_lines_not_run();
  drop_lines_for_restart();
  sender.feed_hold().released();  // a controller that starts afresh holds nothing
  probing.controller_restarted();
  // A paused job survives a restart that keeps the position.
  if (jobs.loaded() && (restarted_by_itself || !(jobs.paused() && !view.in_alarm()))) jobs.end(false);
  recover_after_reset();
}

void MachineCore::on_startup_line(std::string_view line) {
  const auto stored = driver::commands::stored_startup_line(line);
  if (!stored || !driver::commands::console_line_moves(*stored)) return;
  const auto index = base::read_unsigned<std::uint8_t>(line.substr(2, line.find('=') - 2));
  std::string text = i18n::format(
      "la ligne de démarrage « {} » déplace la machine : le contrôleur l'exécute à chaque remise à zéro, un ARRÊT "
      "compris. Enregistrez une ligne vide à sa place depuis la console : « $N{}= »",
      "the startup line “{}” moves the machine: the controller runs it at every reset, a STOP included. Store an "
      "empty line in its place from the console: “$N{}=”",
      line, index.value_or(0));
  notice(kNoticeWarning, text);
  event(event::StartupLineMoves{std::string(line), index.value_or(0), std::move(text)});
}

void MachineCore::on_setting_line(std::string_view line) {
  if (line.starts_with("$N")) {
    // The answer to the hub's own reading is shown only in verbose mode.
    const auto& in_flight = sender.in_flight();
    if (!in_flight.empty() && in_flight.front().kind == LineKind::Query && in_flight.front().text == "$N") {
      echo_if_verbose(line);
    } else {
      echo(line);
    }
    on_startup_line(line);
    return;
  }
  if (view.read_setting_line(line) || view.read_configuration_line(line)) {
    echo_if_verbose(line);
  } else {
    echo(line);
  }
}

}  // namespace vemro::machine
