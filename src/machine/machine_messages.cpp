// Bracketed reply lines: parameters, parser state, and the messages of the
// controller and its extensions.
#include <algorithm>

#include "base/ascii_case.hpp"
#include "base/read_number.hpp"
#include "i18n/text.hpp"
#include "i18n/trim.hpp"
#include "gcode/extensions.hpp"
#include "machine/machine.hpp"

namespace vemro::machine {

namespace {

// The i-th piece of a list separated by ',', when there is one.
std::optional<std::string_view> piece(std::string_view list, std::size_t index) {
  for (std::size_t i = 0;; ++i) {
    const std::size_t comma = list.find(',');
    if (i == index) return list.substr(0, comma);
    if (comma == std::string_view::npos) return std::nullopt;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace

void Machine::on_bracket_line(std::string_view line) {
  if (const auto parameter = offsets::parse_parameter_line(offsets_, line, unit_factor())) {
    // A probe result only drives the probing follow-ups when it answers a
    // probing move of ours.
    const bool probing = std::any_of(in_flight_.begin(), in_flight_.end(), [](const InFlightLine& l) {
      return base::contains_ignoring_ascii_case(l.text, "G38");
    });
    if (parameter->kind == ParameterLine::Probe && probing) {
      echo(line);
      on_probe_result(parameter->probe);
    } else {
      echo_if_verbose(line);
    }
    return;
  }
  if (line.starts_with("[GC:")) {
    if (auto modal = gcode::ModalState::from_gc_report(line)) {
      reported_modal_ = std::move(modal);
      expected_modal_.reset();
      echo_if_verbose(line);
      return;
    }
  }
  std::string_view text = line;
  while (text.starts_with('[')) text.remove_prefix(1);
  while (text.ends_with(']')) text.remove_suffix(1);

  if (text.starts_with("VER:")) {
    if (text.find("FluidNC") != std::string_view::npos) controller_kind_ = ControllerKind::FluidNc;
    std::string_view version = text.substr(4);
    while (version.ends_with(':')) version.remove_suffix(1);
    version_ = std::string(version);
    echo(line);
  } else if (text.starts_with("OPT:")) {
    const std::string_view options = text.substr(4);
    if (const auto rx = piece(options, 2)) {
      if (const auto bytes = base::read_unsigned<std::uint64_t>(i18n::trim(*rx))) {
        rx_capacity_ = std::clamp<std::uint64_t>(*bytes, 64, 16384) - 1;
      }
    }
    if (const auto blocks_text = piece(options, 1)) {
      if (const auto blocks = base::read_unsigned<std::uint32_t>(i18n::trim(*blocks_text)); blocks && *blocks > 0) {
        planner_blocks_reported_ = std::min<std::uint32_t>(*blocks, 100000);
      }
    }
    echo(line);
  } else if (text.starts_with("JOB:END|")) {
    on_board_job_end(text.substr(8));
  } else if (text.starts_with("BOX:")) {
    parse_message_box(text.substr(4));
  } else if (handle_extension_line(text)) {
    echo_if_verbose(line);
  } else if (text == "FIRMWARE:grblHAL") {
    controller_kind_ = ControllerKind::GrblHal;
    echo(line);
  } else if (text.starts_with("MSG:")) {
    on_controller_message(text.substr(4));
  } else {
    echo(line);
  }
}

void Machine::on_controller_message(std::string_view text) {
  const ControllerMessage message = extensions::message_level(text);
  if (base::equals_ignoring_ascii_case(message.text, "Reset to continue")) reset_to_continue_ = true;
  if (message.debug && !options_.verbose) return;
  notice(message.level,
         i18n::format("message du contrôleur : {}", "controller message: {}", message.text));
  events_.push_back(event::ControllerMessage{message.text});
}

void Machine::on_board_job_end(std::string_view rest) {
  const std::size_t bar = rest.find('|');
  const std::string_view word = i18n::trim(rest.substr(0, bar));
  const std::string_view detail =
      bar == std::string_view::npos ? std::string_view{} : i18n::trim(rest.substr(bar + 1));
  if (word == "aborted") {
    std::string text =
        detail.empty()
            ? i18n::text_string("la carte a abandonné le fichier (voir la console)",
                                     "the board abandoned the file (see the console)")
            : i18n::format("la carte a abandonné le fichier : {}", "the board abandoned the file: {}",
                           detail);
    notice(kNoticeWarning, text);
    events_.push_back(event::Error{std::move(text), std::nullopt, false, 0, 0});
  }
  if (job_has_board_file()) job_board_file_ended(word == "completed");
}

void Machine::parse_message_box(std::string_view text) {
  text = i18n::trim(text);
  auto box = text.empty() ? std::nullopt : MessageBox::parse(text);
  if (!box) {
    message_box_.reset();
    return;
  }
  if (message_box_ && message_box_->seq == box->seq) return;
  notice(kNoticeInfo, i18n::format("message de la carte : {} — {}", "message from the board: {} — {}",
                                   box->title, box->message));
  message_box_ = std::move(box);
}

bool Machine::handle_extension_line(std::string_view text) {
  if (text.size() >= 7 && text.starts_with("NEWOPT:")) {
    controller_kind_ = ControllerKind::GrblHal;
    capabilities_ = extensions::parse_newopt(text.substr(7));
    return true;
  }
  if (auto file = extensions::parse_file_line(text)) {
    sd_files_.push_back(std::move(*file));
    return true;
  }
  if (auto description = extensions::parse_setting_line(text)) {
    setting_descriptions_[description->number] = std::move(*description);
    return true;
  }
  return false;
}

}  // namespace vemro::machine
