// Console lines: what a user types goes to the controller as typed, once it
// has passed the checks of the commands that would do the same thing.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "base/read_number.hpp"
#include "base/saturating_cast.hpp"
#include "gcode/blank.hpp"
#include "gcode/gcode_lines.hpp"
#include "gcode/gcode_text.hpp"
#include "gcode/gcode_words.hpp"
#include "gcode/grbl_codes.hpp"
#include "machine/commands_classify.hpp"
#include "machine/commands_moves.hpp"
#include "machine/commands_screen.hpp"
#include "machine/machine.hpp"
#include "machine/machine_core.hpp"

namespace vemro::machine {

namespace {

std::unexpected<CommandError> refused(CommandError::Kind kind) { return std::unexpected(CommandError(kind)); }

// A console M6 on a controller that changes tools itself: the tool of the
// line's last T word is mounted.
void note_console_tool_change(MachineCore& core, std::string_view line) {
  if (!core.view.capabilities().tc) return;
  std::vector<gcode::Word> words;
  if (!gcode::parse_words(gcode::strip_comments(line), words)) return;
  if (!std::ranges::any_of(words, [](const gcode::Word& w) { return w.is('M', 6); })) return;
  const auto last_t = std::find_if(words.rbegin(), words.rend(), [](const gcode::Word& w) { return w.letter == 'T'; });
  if (last_t != words.rend()) core.tool_in_spindle = base::saturating_cast<std::uint32_t>(last_t->value);
  core.probing.tool_changed();
}

// A board's own homing line as the homing it is: Marlin's and Duet's G28,
// Smoothieware's G28.2, of the one axis it names ("$HX") or of all ("$H").
// GRBL's G28 goes to a stored position; its homing is "$H".
std::optional<std::string> board_homing(FirmwareFamily family, std::string_view line) {
  if (family == FirmwareFamily::Grbl) return std::nullopt;
  // The boards take an axis letter without a value ("G28 X"), which no
  // G-code word reader does: the line is read letter by letter.
  const std::string code = gcode::strip_comments(line);
  const double homing_code = family == FirmwareFamily::Smoothieware ? 28.2 : 28;
  bool homes = false;
  std::string axes;
  for (std::size_t i = 0; i < code.size();) {
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(code[i++])));
    std::string value;
    for (; i < code.size() && (std::isdigit(static_cast<unsigned char>(code[i])) || code[i] == '.' || code[i] == ' ' ||
                               code[i] == '-' || code[i] == '+');
         ++i) {
      if (code[i] != ' ') value.push_back(code[i]);
    }
    const auto number = base::read_float(value);
    if (letter == 'G' && number && std::abs(*number - homing_code) < 1e-9) homes = true;
    if ((letter == 'X' || letter == 'Y' || letter == 'Z') && axes.find(letter) == std::string::npos) {
      axes.push_back(letter);
    }
  }
  if (!homes) return std::nullopt;
  return axes.size() == 1 ? "$H" + axes : std::string("$H");
}

// A line refused as the controller would treat it in the state it is in
// (line_reading): a line it would keep unread and run later, at a resume,
// once a homing search is over, or never (asleep); a startup-line write is
// judged by the line it stores, which the controller runs at once. At rest
// too, a startup line that would move the machine, since it would run at
// every reset, a STOP's included; and a homing of one axis where the
// controller homes none alone (GRBL 1.1h built so answers "$HX" with error
// 3 yet stays in its homing state), as `home` refuses it; and a homing
// that would move the coordinates under a paused job, or a line that
// moves the work zero under a job parked by a pause. A real-time command
// alone goes whatever the state.
std::expected<void, CommandError> gate_line_in_state(const MachineCore& core, std::string_view line) {
  if (line == "?" || line == "!" || line == "~") return {};
  const std::optional<std::string> stored = driver::commands::stored_startup_line(line);
  const std::string_view judged = stored ? std::string_view(*stored) : line;
  const bool moves = driver::commands::console_line_moves(judged);
  if (auto gate = core.gate_line_read(moves || driver::commands::console_line_unlocks(judged)); !gate) return gate;
  if (stored && moves) return std::unexpected(CommandError::text_of(driver::commands::startup_line_refusal(line)));
  if (gcode::line_moves_work_zero(judged)) {
    if (auto gate = core.gate_work_zero_in_pause(); !gate) return gate;
  }
  if (!moves) return {};
  const auto homing = driver::commands::homing_command(line);
  if (!homing) {
    const auto board = board_homing(core.options.firmware_family, line);
    return board ? core.gate_homing_in_pause(*board) : std::expected<void, CommandError>{};
  }
  if (auto gate = core.gate_homing_in_pause(*homing); !gate) return gate;
  if (*homing == "$H") return {};
  return driver::commands::homing_gate(true, core.homing_facts());
}

// The line that takes a halted Smoothieware board out of its halt, when
// `line` is one: the board reads its unlock, "$X" or "M999", and its
// shell's homing "$H", which ends the halt first; nothing else.
std::optional<std::string> smoothieware_halt_release(const MachineCore& core, std::string_view line) {
  if (core.view.halting_alarm() != code_of(GrblAlarm::SmoothiewareHalted)) return std::nullopt;
  if (auto homing = driver::commands::homing_command(line); homing && *homing == "$H") return std::string(*homing);
  return driver::commands::halt_release_line(line);
}

// A console line as the controller reads it: a tab, which GRBL throws away
// as it does a blank, is a blank; trimmed. The controller's reset or jog
// cancel typed in it is refused before the trim, which would take U+0085
// for a blank.
std::expected<std::string, CommandError> console_text(std::string_view raw) {
  if (auto realtime = driver::commands::realtime_command_in_line(raw)) {
    return std::unexpected(CommandError::invalid_value(std::move(*realtime)));
  }
  std::string line(raw);
  std::ranges::replace(line, '\t', ' ');
  return std::string(gcode::trim_blanks(line));
}

// A console line, or one the hub made up (`made_up`), which goes in
// millimetres and is checked so.
std::expected<void, CommandError> send_console_line(MachineCore& core, std::string_view raw, bool made_up) {
  const auto text = console_text(raw);
  if (!text) return std::unexpected(text.error());
  const std::string_view line = *text;
  if (auto screened = driver::commands::screen_console_line(line); !screened) return screened;
  if (line == "?") {
    core.sender.push('?');
    return {};
  }
  if (line == "!") {
    // Without a job, a typed feed hold does what the pause does: during a
    // jog, the jog cancel.
    if (!core.jobs.loaded()) return core.jobs.pause(PauseMode::Hold);
    if (auto gate = core.gate_hold(); !gate) return gate;
    core.sender.push('!');
    return {};
  }
  if (driver::commands::console_confirmation(line)) return refused(CommandError::ConfirmationRequired);
  if (auto release = smoothieware_halt_release(core, line)) {
    // Typed as the halt's text says: it goes as `unlock` does.
    core.queue_line(std::move(*release), LineKind::Command);
    core.pump();
    return {};
  }
  if (auto gate = core.gate_restart(); !gate) return gate;
  if (auto gate = core.gate_job(); !gate) return gate;
  if (auto gate = gate_line_in_state(core, line); !gate) return gate;
  // A user's own jog line is gated as the jog command is: held by a feed
  // hold or a homing, GRBL would run it at the resume or after the search.
  if (is_jog_line(line)) {
    if (auto gate = core.gate_idle({GrblState::Idle, GrblState::Jog}); !gate) return gate;
    if (auto gate = core.gate_jog_cancel(); !gate) return gate;
  }
  if (auto checked = core.check_line_for_zones(line, made_up); !checked) {
    return std::unexpected(CommandError::text_of(std::move(checked.error())));
  }
  core.note_work_zero(line);
  note_console_tool_change(core, line);
  core.queue_line(std::string(line), LineKind::Command);
  if (!line.starts_with('$') && gcode::line_changes_offsets(line)) core.queue_line("$#", LineKind::Query);
  // The settings are read again, as after a settings write: a setting may
  // change how the controller reports ($13, inches).
  if (driver::commands::classify_line(line).setting) core.queue_line("$$", LineKind::Query);
  core.pump();
  return {};
}

}  // namespace

std::expected<void, CommandError> Machine::send_command(std::string_view raw) {
  return send_console_line(*core_, raw, false);
}

std::expected<void, CommandError> Machine::send_hub_line(std::string_view line) {
  MachineCore& core = *core_;
  core.open_millimetre_lines();
  auto sent = send_console_line(core, line, true);
  core.close_millimetre_lines();
  core.pump();
  return sent;
}

std::expected<void, CommandError> Machine::send_owed_line(std::string_view line) {
  MachineCore& core = *core_;
  if (auto screened = driver::commands::screen_console_line(line); !screened) return screened;
  if (auto gate = core.gate_restart(); !gate) return gate;
  if (auto gate = core.gate_job(); !gate) return gate;
  core.queue_line(std::string(line), LineKind::Command);
  core.pump();
  return {};
}

std::expected<void, CommandError> Machine::gate_moving_line(std::string_view line) const {
  const MachineCore& core = *core_;
  const auto text = console_text(line);
  if (text && smoothieware_halt_release(core, *text)) return {};
  if (auto gate = core.gate_restart(); !gate) return gate;
  if (auto gate = core.gate_job(); !gate) return gate;
  if (!text) return std::unexpected(text.error());
  return gate_line_in_state(core, *text);
}

std::expected<void, CommandError> Machine::send_command_confirmed(std::string_view raw, std::uint64_t token,
                                                                  ConfirmAction presented) {
  MachineCore& core = *core_;
  const auto text = console_text(raw);
  if (!text) return std::unexpected(text.error());
  const std::string_view line = *text;
  if (auto screened = driver::commands::screen_console_line(line); !screened) return screened;
  if (auto gate = core.gate_restart(); !gate) return gate;
  if (auto gate = core.gate_job(); !gate) return gate;
  if (auto gate = gate_line_in_state(core, line); !gate) return gate;
  if (auto checked = core.check_line_for_zones(line); !checked) {
    return std::unexpected(CommandError::text_of(std::move(checked.error())));
  }
  // The token must have been asked for what the line does: erasing asks
  // for an erase, a card file for a start.
  const ConfirmAction expected = driver::commands::console_confirmation(line).value_or(ConfirmAction::SpindleCommand);
  if (line == "~") {
    if (auto gate = core.gate_cycle_start(); !gate) return gate;
  }
  if (auto confirmed = core.consume_confirmation(token, presented, expected); !confirmed) return confirmed;
  if (line == "~") {
    core.sender.push('~');
    return {};
  }
  if (const auto erased = driver::commands::erased_by(line)) {
    core.queue_erase(*erased);
  } else {
    core.queue_line(std::string(line), LineKind::Command);
  }
  core.pump();
  return {};
}

}  // namespace vemro::machine
