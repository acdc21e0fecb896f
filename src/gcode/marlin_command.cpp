/*
 * Reads a line into a command letter, number and remainder, and uses that reading to find lines
 * that start a card write. The line is compacted first, so the later steps compare plain capitals
 * and digits. marlin_card_write tests the line itself, then the parts that marlin_macro_commands
 * splits from a macro, through the same reader.
 */
#include "gcode/marlin_command.hpp"

#include "gcode/blank.hpp"

namespace vemro::gcode {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<MarlinCommand> marlin_command(std::string_view line) {
  // Up to Marlin's comment.
  const std::string code = compact(line.substr(0, line.find(';')));
  std::size_t at = 0;
  if (at < code.size() && code[at] == 'N') {
    ++at;
    if (at < code.size() && code[at] == '-') ++at;
    while (at < code.size() && digit(code[at])) ++at;
  }
  if (at >= code.size() || (code[at] != 'G' && code[at] != 'M' && code[at] != 'T')) return std::nullopt;
  MarlinCommand command;
  command.letter = code[at++];
  // Checked before the zeros are skipped, so that "G0" passes as code 0 while a bare "G" is
  // refused.
  if (at >= code.size() || !digit(code[at])) return std::nullopt;
  while (at < code.size() && code[at] == '0') ++at;
  std::size_t digits = 0;
  for (; at < code.size() && digit(code[at]); ++at, ++digits) {
    // Past nine digits no command of Marlin's is meant; it reads on all the same.
    if (digits < 9) command.code = command.code * 10 + static_cast<std::uint32_t>(code[at] - '0');
  }
  // A longer number must not match a real command by its first nine digits, so it gets a code that
  // none uses. Leading zeros are not counted.
  if (digits > 9) command.code = UINT32_MAX;
  command.rest = code.substr(at);
  return command;
}

std::vector<std::string> marlin_macro_commands(std::string_view line) {
  const auto command = marlin_command(line);
  if (!command || command->letter != 'M' || command->code < 810 || command->code > 819) return {};
  std::vector<std::string> parts;
  const std::string_view rest = command->rest;
  // `<=` keeps the empty part after a final bar: "G0|" gives "G0" and "".
  for (std::size_t from = 0; from <= rest.size();) {
    const std::size_t bar = std::min(rest.find('|', from), rest.size());
    parts.emplace_back(rest.substr(from, bar - from));
    from = bar + 1;
  }
  return parts;
}

bool marlin_card_write(std::string_view line) {
  const auto writes = [](std::string_view text) {
    const auto command = marlin_command(text);
    return command && command->letter == 'M' && command->code == 28;
  };
  if (writes(line)) return true;
  for (const std::string& part : marlin_macro_commands(line)) {
    if (writes(part)) return true;
  }
  return false;
}

}  // namespace vemro::gcode
