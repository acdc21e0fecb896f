// Console lines: what a user types goes to the controller as typed, once it
// has passed the checks of the commands that would do the same thing.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "gcode/blank.hpp"
#include "base/saturating_cast.hpp"
#include "machine/commands_screen.hpp"
#include "gcode/gcode_lines.hpp"
#include "gcode/gcode_text.hpp"
#include "gcode/gcode_words.hpp"
#include "machine/machine.hpp"
#include "checks/resume.hpp"

namespace vemro::machine {

namespace {

std::unexpected<CommandError> refused(CommandError::Kind kind) { return std::unexpected(CommandError(kind)); }

}  // namespace

std::expected<void, CommandError> Machine::send_command(std::string_view raw) {
  const std::string_view line = gcode::trim_blanks(raw);
  if (auto screened = driver::commands::screen_console_line(line); !screened) return screened;
  if (line == "!" || line == "?") {
    output_.push_back(line.front());
    return {};
  }
  if (driver::commands::console_confirmation(line)) return refused(CommandError::ConfirmationRequired);
  if (auto gate = gate_restart(); !gate) return gate;
  if (auto gate = gate_job(); !gate) return gate;
  if (auto checked = check_line_for_zones(line); !checked) {
    return std::unexpected(CommandError::text_of(std::move(checked.error())));
  }
  note_work_zero(line);
  note_console_tool_change(line);
  queue_line(std::string(line), LineKind::Command);
  if (!line.starts_with('$') && gcode::line_changes_offsets(line)) queue_line("$#", LineKind::Query);
  pump();
  return {};
}

std::expected<void, CommandError> Machine::send_command_confirmed(std::string_view raw, std::uint64_t token,
                                                                  ConfirmAction presented) {
  const std::string_view line = gcode::trim_blanks(raw);
  if (auto screened = driver::commands::screen_console_line(line); !screened) return screened;
  if (auto gate = gate_restart(); !gate) return gate;
  if (auto gate = gate_job(); !gate) return gate;
  if (auto checked = check_line_for_zones(line); !checked) {
    return std::unexpected(CommandError::text_of(std::move(checked.error())));
  }
  // The token must have been asked for what the line does: erasing asks
  // for an erase, a card file for a start.
  const ConfirmAction expected =
      driver::commands::console_confirmation(line).value_or(ConfirmAction::SpindleCommand);
  if (auto confirmed = consume_confirmation(token, presented, expected); !confirmed) return confirmed;
  if (line == "~") {
    output_.push_back('~');
    return {};
  }
  if (const auto erased = driver::commands::erased_by(line)) {
    queue_erase(*erased);
  } else {
    queue_line(std::string(line), LineKind::Command);
  }
  pump();
  return {};
}

void Machine::note_work_zero(std::string_view line) {
  std::vector<gcode::Word> words;
  if (gcode::parse_words(gcode::strip_comments(line), words)) {
    const auto has = [&](char32_t letter, std::uint32_t code) {
      return std::ranges::any_of(words, [&](const gcode::Word& w) { return w.is(letter, code); });
    };
    if ((has('G', 10) && (has('L', 2) || has('L', 20))) || has('G', 92)) {
      for (const gcode::Word& word : words) {
        if (word.letter >= 'X' && word.letter <= 'Z') work_zero_set_[word.letter - 'X'] = true;
      }
    }
  }
  if (resume::line_sets_work_offset(line)) {
    tool_setter_.reference_contact_z.reset();
    tool_setter_.tool_contact_z.reset();
    tool_setter_.tool_offset.reset();
    ++tool_setter_.work_zero_count;
  }
}

void Machine::note_console_tool_change(std::string_view line) {
  if (!capabilities_.tc) return;
  std::vector<gcode::Word> words;
  if (!gcode::parse_words(gcode::strip_comments(line), words)) return;
  if (!std::ranges::any_of(words, [](const gcode::Word& w) { return w.is('M', 6); })) return;
  const auto last_t = std::find_if(words.rbegin(), words.rend(), [](const gcode::Word& w) { return w.letter == 'T'; });
  if (last_t != words.rend()) tool_in_spindle_ = base::saturating_cast<std::uint32_t>(last_t->value);
  ++tool_setter_.tool_generation;
}

}  // namespace vemro::machine
