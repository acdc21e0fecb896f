// The reply dispatcher: every received line, in the order of the GRBL 1.1
// dialect's reply kinds. The translators of other boards synthesise the same
// lines, so this is the driver's only reply parser.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/read_number.hpp"
#include "i18n/text.hpp"
#include "i18n/trim.hpp"
#include "gcode/fault_explanation.hpp"
#include "gcode/gcode_text.hpp"
#include "machine/machine.hpp"
#include "gcode/read_number.hpp"

namespace vemro::machine {

namespace {

// The alarms after which the controller no longer knows where it is.
bool loses_position(std::uint8_t code) {
  switch (code) {
    case 1: case 3: case 6: case 7: case 8: case 9: case 60: case 62: case 63: return true;
    default: return false;
  }
}

// The value of a report field ("MPos:1,2,3" for key "MPos"), when the
// report holds it.
std::optional<std::string_view> report_field(std::string_view inner, std::string_view key) {
  std::size_t start = inner.find('|');
  while (start != std::string_view::npos) {
    const std::size_t end = inner.find('|', start + 1);
    const std::string_view field = inner.substr(start + 1, end == std::string_view::npos
                                                               ? std::string_view::npos
                                                               : end - start - 1);
    if (field.size() > key.size() && field.starts_with(key) && field[key.size()] == ':') {
      return field.substr(key.size() + 1);
    }
    start = end;
  }
  return std::nullopt;
}

bool is_homing_line(std::string_view text) {
  return text == "$H" || text == "$HX" || text == "$HY" || text == "$HZ";
}

bool has_three_numbers(std::optional<std::string_view> value) {
  return value && read_float_list(*value).count >= 3;
}

}  // namespace

void Machine::dispatch_reply(std::string_view line) {
  ++lines_received_;
  const bool is_ok = line == "ok";
  const bool is_error = line.size() >= 6 && line.starts_with("error:");
  if (is_ok || is_error) lines_at_last_ack_ = lines_received_;

  if (line.size() > 1 && line.front() == '<' && line.back() == '>') {
    on_status_report(line);
    return;
  }
  // A reset drops what was in flight; answers still on their way belong to
  // lines that no longer count.
  if (reset_at_ && (is_ok || line.starts_with("error:"))) {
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

void Machine::echo(std::string_view line) { notice(kNoticeReceived, std::string(line)); }

void Machine::echo_if_verbose(std::string_view line) {
  if (options_.verbose) echo(line);
}

double Machine::unit_factor() const { return settings_.report_inches() ? 25.4 : 1.0; }

void Machine::on_status_report(std::string_view line) {
  const std::string_view inner = line.substr(1, line.size() - 2);
  status_.parse(inner, unit_factor());
  if (!status_.work_offset) forget_unknown_work_position(inner);
  last_report_at_ = clock_;
  lines_at_last_report_ = lines_received_;
  if (inner.find("WCO:") != std::string_view::npos) offsets_changed_ = false;
  if (status_.buffer) {
    planner_blocks_seen_ = std::max(planner_blocks_seen_.value_or(0), status_.buffer->planner_blocks);
  }
  echo_if_verbose(line);

  if (job_loaded()) {
    job_after_report();
    return;
  }
  if (status_.state.kind != GrblState::Idle || reset_at_ || tool_setter_.sequence_active) return;
  if (std::exchange(tool_setter_.restore_g90, false)) queue_line("G90", LineKind::Command);
  if (const auto tlo = std::exchange(tool_setter_.tlo_to_restore, std::nullopt)) {
    std::string restore = "G21 G43.1 Z" + gcode::format_number(*tlo);
    offsets_.tool_length_offset = *tlo;
    notice(kNoticeInfo, i18n::format(
                            "capteur : correction de longueur d'outil rétablie après la remise à zéro ({})",
                            "sensor: tool length offset restored after the reset ({})", restore));
    queue_line(std::move(restore), LineKind::Command);
    queue_line("$#", LineKind::Query);
  }
}

// Until the controller has told its work offset (a WCO field, or its "$#"
// parameters), a position derived from the other one would assume an offset
// of zero that nobody read: the derived position stays unknown instead.
void Machine::forget_unknown_work_position(std::string_view report) {
  const auto offset = offset_from_parameters();
  if (has_three_numbers(report_field(report, "MPos"))) {
    if (!offset || !status_.machine_position) {
      status_.work_position.reset();
      return;
    }
    Axes work = *status_.machine_position;
    for (std::size_t i = 0; i < 3; ++i) work[i] -= (*offset)[i];
    status_.work_position = work;
  } else if (has_three_numbers(report_field(report, "WPos"))) {
    if (!offset || !status_.work_position) {
      status_.machine_position.reset();
      return;
    }
    Axes machine = *status_.work_position;
    for (std::size_t i = 0; i < 3; ++i) machine[i] += (*offset)[i];
    status_.machine_position = machine;
  }
}

// The work offset as the controller composes it from its parameters: the
// active coordinate system, plus G92, plus the tool length offset on Z.
std::optional<Axes> Machine::offset_from_parameters() const {
  const auto modal = modal_state();
  if (!modal || modal->work_system < 1 || modal->work_system > 6) return std::nullopt;
  const auto& system = offsets_.work_systems[modal->work_system - 1];
  if (!system) return std::nullopt;
  Axes offset = *system;
  if (offsets_.g92) {
    for (std::size_t i = 0; i < 3; ++i) offset[i] += (*offsets_.g92)[i];
  }
  if (offsets_.tool_length_offset) offset[2] += *offsets_.tool_length_offset;
  return offset;
}

bool Machine::homing_in_flight() const {
  return std::any_of(in_flight_.begin(), in_flight_.end(),
                     [](const InFlightLine& line) { return !line.homing_failed && is_homing_line(line.text); });
}

void Machine::on_ok() {
  if (in_flight_.empty()) return;
  const InFlightLine line = std::move(in_flight_.front());
  in_flight_.pop_front();
  if (line.homing_failed) return;
  switch (line.kind) {
    case LineKind::JobLine:
    case LineKind::Marker:
    case LineKind::BoardFileStart:
      job_line_answered(line);
      return;
    case LineKind::Command:
    case LineKind::Query:
    case LineKind::PauseAction:
      break;
  }
  const std::string_view text = line.text;
  if (text == "$$") {
    events_.push_back(event::SettingsRead{});
  } else if (text == "$F" || text == "$SD/List") {
    events_.push_back(event::SdFilesRead{});
  } else if (text == "$ES") {
    events_.push_back(event::SettingEnumerationRead{});
  } else if (text == "$H") {
    axis_homed_ = {true, true, true};
    notice(kNoticeInfo, i18n::text_string("retour à l'origine terminé", "homing finished"));
    events_.push_back(event::Homed{});
  } else if (text == "$HX" || text == "$HY" || text == "$HZ") {
    const bool all_before = axis_homed_[0] && axis_homed_[1] && axis_homed_[2];
    const char letter = text[2];
    axis_homed_[static_cast<std::size_t>(letter - 'X')] = true;
    notice(kNoticeInfo, i18n::format("retour à l'origine de l'axe {} terminé",
                                     "{} axis homing complete", letter));
    if (!all_before && axis_homed_[0] && axis_homed_[1] && axis_homed_[2]) {
      events_.push_back(event::Homed{});
    }
  } else {
    return;
  }
  if (text.starts_with("$H")) {
    homed_ = axis_homed_[0] && axis_homed_[1] && axis_homed_[2];
    if (homed_) position_lost_ = false;
    queue_line("$#", LineKind::Query);
  }
}

void Machine::on_error(std::string_view line) {
  const std::string_view code_text = i18n::trim(line.substr(6));
  const auto code = base::read_unsigned<std::uint8_t>(code_text);
  const std::string explanation =
      code ? std::string(diagnostics::error_text(*code)) : std::string(code_text);
  const std::uint8_t number = code.value_or(0);

  std::optional<InFlightLine> rejected;
  if (!in_flight_.empty()) {
    rejected = std::move(in_flight_.front());
    in_flight_.pop_front();
  }
  if (rejected && rejected->is_job) {
    notice(kNoticeWarning,
           i18n::format("erreur {} : {} (ligne {} du job : « {} »)",
                        "error {}: {} (job line {}: “{}”)", number, explanation,
                        rejected->source_line, rejected->text));
  } else if (rejected) {
    notice(kNoticeWarning, i18n::format("erreur {} : {} (ligne « {} »)", "error {}: {} (line “{}”)",
                                        number, explanation, rejected->text));
  } else {
    notice(kNoticeWarning, i18n::format("erreur {} : {}", "error {}: {}", number, explanation));
  }
  event::Error error{explanation, std::nullopt, false, 0, number};
  if (rejected) {
    error.line = rejected->text;
    error.job_line = rejected->is_job;
    error.source_line = rejected->source_line;
  }
  events_.push_back(std::move(error));
  if (!rejected) return;

  const LineKind kind = rejected->kind;
  const std::string_view text = rejected->text;
  if (number == 3 && kind == LineKind::Command && (text == "$HX" || text == "$HY" || text == "$HZ")) {
    notice(kNoticeWarning, single_axis_homing_refusal(controller_kind_));
  }
  switch (kind) {
    case LineKind::JobLine:
    case LineKind::Marker:
    case LineKind::PauseAction:
      if (job_loaded()) {
        notice(kNoticeWarning,
               i18n::text_string("ligne refusée pendant le job : arrêt contrôlé",
                                      "line rejected during the job: controlled stop"));
        stop_job();
      }
      break;
    case LineKind::Command:
    case LineKind::Query:
      if (probe_cycle_ && text.find("G38") != std::string_view::npos) probe_cycle_.reset();
      if (tool_setter_.sequence_active && kind == LineKind::Command) interrupt_tool_sequence();
      break;
    case LineKind::BoardFileStart:
      if (job_has_board_file()) end_job(false);
      break;
  }
}

void Machine::on_alarm(std::string_view line) {
  const std::uint8_t code = base::read_unsigned<std::uint8_t>(i18n::trim(line.substr(6))).value_or(0);
  std::string text(diagnostics::alarm_text(controller_kind_, code));
  notice(kNoticeWarning, i18n::format("alarme {} : {}", "alarm {}: {}", code, text));
  events_.push_back(event::Alarm{std::move(text), code});
  status_.state.kind = GrblState::Alarm;
  in_alarm_ = true;
  // GRBL still answers "ok" to a homing line that ended in an alarm: that
  // answer must not mark any axis homed.
  for (InFlightLine& sent : in_flight_) {
    if (is_homing_line(sent.text)) sent.homing_failed = true;
  }
  const bool position_lost = loses_position(code);
  if (position_lost) {
    position_lost_ = true;
    homed_ = false;
    axis_homed_ = {};
    work_zero_set_ = {};
  }
  expected_position_.reset();
  forget_vacuum_after_coolant_stop();
  probe_cycle_.reset();
  interrupt_tool_sequence();
  // A parked job survives an alarm that keeps the position: the operator
  // can unlock and resume.
  if (job_loaded() && !(job_paused() && !position_lost)) end_job(false);
}

void Machine::on_greeting(std::string_view line) {
  if (options_.firmware_family == FirmwareFamily::Grbl) {
    if (line.find("FluidNC") != std::string_view::npos) {
      controller_kind_ = ControllerKind::FluidNc;
    } else if (line.starts_with("GrblHAL")) {
      controller_kind_ = ControllerKind::GrblHal;
    } else if (!(controller_kind_ == ControllerKind::GrblHal && version_)) {
      controller_kind_ = ControllerKind::Grbl;
    }
    notice(kNoticeInfo, std::string(line));
  } else {
    switch (options_.firmware_family) {
      case FirmwareFamily::Smoothieware: controller_kind_ = ControllerKind::Smoothieware; break;
      case FirmwareFamily::Marlin: controller_kind_ = ControllerKind::Marlin; break;
      default: controller_kind_ = ControllerKind::Duet; break;
    }
    std::string_view shown = line;
    if (const std::size_t bracket = line.find('['); bracket != std::string_view::npos) {
      shown = line.substr(bracket + 1);
      while (shown.ends_with(']')) shown.remove_suffix(1);
    }
    notice(kNoticeInfo, std::string(shown));
  }
  message_box_.reset();
  events_.push_back(event::ControllerGreeted{std::string(line), controller_kind_});

  // The controller has restarted: nothing sent before is answered any more,
  // and what waited was meant for the controller as it stood before (a
  // go-to or jogs queued then must not reach it ahead of its start-up
  // queries).
  drop_lines_for_restart();
  controller_inches_ = false;
  tool_setter_.restore_g90 = false;
  if (options_.length_compensation == LengthCompensationMode::DynamicOffset &&
      tool_setter_.tool_offset) {
    const auto tlo = offsets_.tool_length_offset;
    tool_setter_.tlo_to_restore =
        tlo && std::fabs(*tlo) > 1e-9 ? tlo : std::optional<double>{};
  }
  if (job_loaded() && !(job_paused() && !in_alarm_)) end_job(false);
  recover_after_reset();
}

void Machine::on_setting_line(std::string_view line) {
  const std::string_view rest = line.substr(1);
  if (const std::size_t equals = rest.find('='); equals != std::string_view::npos) {
    if (const auto number = base::read_unsigned<std::uint32_t>(i18n::trim(rest.substr(0, equals)))) {
      settings_.insert_line(*number, rest.substr(equals + 1));
      echo_if_verbose(line);
      return;
    }
  }
  echo(line);
}

}  // namespace vemro::machine
