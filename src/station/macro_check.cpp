/*
 * Cuts a macro's text into lines and puts each through the driver's refusal of protected lines,
 * then a test for plain printable text, gathering problems instead of stopping at the first. The
 * same cut feeds the search for a line that starts the spindle. Lines are views into the macro's
 * own string, so it must outlive them; the problem texts are copies.
 */
#include "station/macro_check.hpp"

#include <algorithm>

#include "gcode/gcode_lines.hpp"
#include "i18n/text.hpp"
#include "machine/commands_screen.hpp"

namespace vemro::station {

namespace {

constexpr std::size_t kLongestLine = 255;
constexpr std::size_t kQuoted = 40;

bool is_ascii(std::string_view text) {
  // Without the cast, a signed char of 0x80 or more is negative and would pass as ASCII.
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string_view trim_white(std::string_view text) {
  constexpr std::string_view kWhite = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kWhite);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kWhite) - first + 1);
}

bool sendable(std::string_view trimmed) {
  if (trimmed.empty() || trimmed.size() > kLongestLine) return false;
  return std::ranges::all_of(trimmed, [](char c) { return c >= 32 && c <= 126; });
}

std::string cannot_send_text(std::string_view line) {
  // The line is ASCII here, so bytes are characters.
  return i18n::format(
      "« {} » ne peut pas partir telle quelle (tabulation, caractère de commande ou plus de 255 caractères).",
      "“{}” cannot be sent as is (tab, control character or more than 255 characters).", line.substr(0, kQuoted));
}

}  // namespace

std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (true) {
    // With no "\n" left, npos makes substr take the rest: "G0\r\nG1\n" gives "G0", "G1" and "",
    // and an empty text gives one empty line.
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::vector<std::string> check_macro(const profiles::Macro& macro) {
  std::vector<std::string> problems = macro.validate();
  for (const std::string_view line : text_lines(macro.commands)) {
    // A line adds at most one problem here; a non-ASCII one skips the second test, whose message
    // cuts by bytes.
    if (auto refused = driver::commands::refuse_protected_lines(line); !refused) {
      problems.push_back(std::move(refused.error()));
    } else if (is_ascii(line) && !sendable(trim_white(line))) {
      problems.push_back(cannot_send_text(line));
    }
  }
  return problems;
}

bool line_starts_spindle(std::string_view line) { return line == "~" || gcode::line_starts_spindle(line); }

bool needs_spindle_confirmation(const profiles::Macro& macro) {
  // The text is split only if this first test finds nothing.
  if (macros::starts_spindle(macro)) return true;
  return std::ranges::any_of(text_lines(macro.commands), [](std::string_view l) { return line_starts_spindle(l); });
}

}  // namespace vemro::station
