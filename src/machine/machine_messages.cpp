// Bracketed reply lines: parameters, parser state, and the messages of the
// controller and its extensions.
#include "base/ascii_case.hpp"
#include "gcode/extensions.hpp"
#include "i18n/text.hpp"
#include "i18n/trim.hpp"
#include "machine/machine.hpp"
#include "machine/machine_core.hpp"

namespace vemro::machine {

void MachineCore::on_bracket_line(std::string_view line) {
  if (const auto parameter = view.read_parameter_line(line)) {
    // A probe result only drives the probing follow-ups when it answers a
    // probing move of ours: the "[PRB:" of a "$#" answered ahead of that
    // move (the start-up queries, which go 1.5 s after a link that opens
    // without a greeting) is the last probe's.
    // That answer opens with its "[G54:" line, and its "ok" closes it.
    if (parameter->kind == ParameterLine::WorkSystem && parameter->work_system == 0) offsets_answer_open = true;
    if (parameter->kind == ParameterLine::Probe && sender.probing_in_flight() && !offsets_answer_open) {
      echo(line);
      probing.on_probe_result(parameter->probe);
    } else {
      echo_if_verbose(line);
    }
    return;
  }
  if (view.read_parser_state(line)) {
    echo_if_verbose(line);
    return;
  }
  std::string_view text = line;
  while (text.starts_with('[')) text.remove_prefix(1);
  while (text.ends_with(']')) text.remove_suffix(1);

  if (text.starts_with("VER:")) {
    view.read_version(text);
    echo(line);
  } else if (text.starts_with("OPT:")) {
    if (const auto receive_buffer = view.read_build_options(text)) sender.set_capacity(*receive_buffer);
    echo(line);
  } else if (text.starts_with("JOB:END|")) {
    on_board_job_end(text.substr(8));
  } else if (text.starts_with("BOX:")) {
    on_message_box(text.substr(4));
  } else if (text == "STOP:ON ITS WAY") {
    // The Duet translator's STOP has not reached the board yet: its alarm
    // comes once it has, and the reset's wait lasts until then.
    stop_on_its_way = true;
    notice(kNoticeWarning, stop_on_its_way_text(FirmwareFamily::Duet));
  } else if (view.read_extension_line(text)) {
    echo_if_verbose(line);
  } else if (text == "FIRMWARE:grblHAL") {
    view.recognise(ControllerKind::GrblHal);
    echo(line);
  } else if (text.starts_with("MSG:")) {
    on_controller_message(text.substr(4));
  } else {
    echo(line);
  }
}

void MachineCore::on_controller_message(std::string_view text) {
  const ControllerMessage message = extensions::message_level(text);
  if (base::equals_ignoring_ascii_case(message.text, "Reset to continue")) view.needs_reset();
  // grblHAL clears its message line so ("[MSG:]", after a homing and a
  // resume): nothing to show.
  if (i18n::trim(message.text).empty()) return;
  if (message.debug && !options.verbose) return;
  notice(message.level, i18n::format("message du contrôleur : {}", "controller message: {}", message.text));
  event(event::ControllerMessage{message.text});
}

void MachineCore::on_board_job_end(std::string_view rest) {
  const std::size_t bar = rest.find('|');
  const std::string_view word = i18n::trim(rest.substr(0, bar));
  const std::string_view detail = bar == std::string_view::npos ? std::string_view{} : i18n::trim(rest.substr(bar + 1));
  view.board_file_over();
  if (word == "aborted") {
    std::string text = detail.empty() ? i18n::text_string("la carte a abandonné le fichier (voir la console)",
                                                          "the board abandoned the file (see the console)")
                                      : i18n::format("la carte a abandonné le fichier : {}",
                                                     "the board abandoned the file: {}", detail);
    notice(kNoticeWarning, text);
    event(event::Error{std::move(text), std::nullopt, false, 0, 0, jobs.has_board_file()});
  }
  if (jobs.has_board_file()) jobs.board_file_ended(word == "completed");
}

void MachineCore::on_message_box(std::string_view text) {
  const auto box = view.read_message_box(text);
  if (!box) return;
  notice(kNoticeInfo,
         i18n::format("message de la carte : {} — {}", "message from the board: {} — {}", box->title, box->message));
}

}  // namespace vemro::machine
