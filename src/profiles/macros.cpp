/*
 * Reduces a macro's text to its command lines, supplies the starter macros and formats coordinates
 * as short decimal text. starts_spindle and Macro::validate both work on the result of
 * command_lines, so blank lines and comment lines count for neither. The non-ASCII check in
 * validate is the exception: it reads the raw text, comments included.
 */
#include "profiles/macros.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "i18n/text.hpp"
#include "i18n/trim.hpp"

namespace vemro::macros {
namespace {

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool number_char(char c) { return (c >= '0' && c <= '9') || c == '.'; }

// True when the line (outside its comments) holds an M3 or M4 word.
bool line_starts_spindle(std::string_view line) {
  line = line.substr(0, line.find(';'));
  bool in_comment = false;
  std::size_t i = 0;
  while (i < line.size()) {
    const char c = upper(line[i]);
    if (c == '(') {
      in_comment = true;
    } else if (c == ')') {
      in_comment = false;
    } else if (c == 'M' && !in_comment) {
      std::size_t end = i + 1;
      while (end < line.size() && number_char(line[end])) ++end;
      const char* first = line.data() + i + 1;
      const char* last = line.data() + end;
      double number = 0.0;
      auto [stop, ec] = std::from_chars(first, last, number);
      // The whole run of digits and dots must parse, and it is compared as a number: "M03" and
      // "M3.0" match, while "M30" reads as 30 and does not.
      if (first != last && ec == std::errc() && stop == last && (number == 3.0 || number == 4.0)) return true;
      i = end;  // the character that ended the word is scanned next
      continue;
    }
    ++i;
  }
  return false;
}

}  // namespace

std::vector<std::string> command_lines(const profiles::Macro& macro) {
  std::vector<std::string> lines;
  std::string_view text = macro.commands;
  while (true) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    line = i18n::trim(line);
    if (is_command_line(line)) lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool is_command_line(std::string_view line) {
  // The empty test comes first because front() and back() need at least one character.
  if (line.empty() || line.front() == ';') return false;
  return !(line.front() == '(' && line.back() == ')');
}

bool starts_spindle(const profiles::Macro& macro) {
  return std::ranges::any_of(command_lines(macro), line_starts_spindle);
}

std::vector<profiles::Macro> default_macros() {
  // The moves select millimetres themselves: in inches "Z-1" would go
  // 25.4 mm down from the top of the travel.
  return {
      {i18n::text_string("Haut de la course", "Top of travel"), "G21 G53 G0 Z-1", std::nullopt},
      {i18n::text_string("Retour au zéro pièce", "Back to work zero"), "G21 G53 G0 Z-1\nG21 G90 G0 X0 Y0",
       std::nullopt},
      {i18n::text_string("Réglages et état", "Settings and state"), "$$\n$#\n$G", std::nullopt},
  };
}

std::string format_coord(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The longest finite value takes 314 characters: a sign, 309 digits, the point and three
  // decimals.
  char buffer[320];
  // Three fixed decimals always put a point in the text, so removing zeros stops there: 10.0 gives
  // "10.000", then "10." and finally "10".
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 3);
  std::string text(buffer, ec == std::errc() ? end : buffer);
  while (text.ends_with('0')) text.pop_back();
  if (text.ends_with('.')) text.pop_back();
  // A small negative value such as -0.0001 is printed as "-0.000" and stripped to "-0".
  if (text == "-0") text = "0";
  return text;
}

}  // namespace vemro::macros

namespace vemro::profiles {

// The three checks are independent, so one macro can give several messages; an empty list means
// that none of them objected.
std::vector<std::string> Macro::validate() const {
  std::vector<std::string> messages;
  if (i18n::trim(name).empty()) {
    messages.emplace_back(i18n::text("Donnez un nom à la macro.", "Give the macro a name."));
  }
  if (macros::command_lines(*this).empty()) {
    messages.emplace_back(i18n::text("La macro ne contient aucune commande.", "The macro contains no command."));
  }
  // Where char is signed, a byte such as 0xC3 is negative and would slip past the comparison
  // without the cast.
  if (std::ranges::any_of(commands, [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    messages.emplace_back(i18n::text(
        "La macro contient des caractères non ASCII : GRBL pourrait les prendre pour des commandes temps réel.",
        "The macro contains non-ASCII characters: GRBL could take them for real-time commands."));
  }
  return messages;
}

}  // namespace vemro::profiles
