/*
 * Decides what a typed or configured line may do before it is sent: whether its bytes can go out,
 * whether it needs a confirmation, and whether it must take another way. The byte checks read the
 * raw line, because a real-time byte acts wherever it stands, while the checks on meaning read a
 * compacted form so that blanks and case cannot hide a command. screen_console_line,
 * console_confirmation and refuse_protected_lines are independent answers: passing one says
 * nothing about the others. Startup lines are taken apart with the helpers of commands_classify,
 * which in turn uses compact from here.
 */
#include "machine/commands_screen.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/read_number.hpp"
#include "gcode/blank.hpp"
#include "gcode/gcode_lines.hpp"
#include "gcode/gcode_text.hpp"
#include "i18n/text.hpp"
#include "i18n/trim.hpp"
#include "machine/commands_classify.hpp"
#include "machine/controller_settings.hpp"

namespace vemro::driver::commands {

using machine::ConfirmAction;

namespace {

// The line as the controller reads it: comments removed, then compacted.
std::string compact_code(std::string_view line) {
  std::string buffer;
  return compact(gcode::strip_comments(line, buffer));
}

}  // namespace

std::string_view erase_line(EraseKind kind) {
  switch (kind) {
    case EraseKind::Settings: return "$RST=$";
    case EraseKind::Parameters: return "$RST=#";
    case EraseKind::Everything: return "$RST=*";
  }
  return "$RST=$";
}

std::string compact(std::string_view text) { return gcode::compact(text); }

bool sendable_line(std::string_view line) {
  // Bytes of 0x80 and above fail whether char is signed (they are negative) or unsigned (they
  // exceed 0x7E). A tab fails as well.
  return !line.empty() && line.size() <= 255 &&
         std::ranges::all_of(line, [](char c) { return c >= 0x20 && c <= 0x7E; });
}

std::optional<char> realtime_byte(std::string_view text) {
  for (const char c : text) {
    // The cast makes the comparisons independent of the sign of char: 0x85 must compare as 133,
    // not as a negative number.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t') || byte >= 0x7F || c == '!' || c == '~' || c == '?') return c;
  }
  return std::nullopt;
}

std::optional<char> unsendable_byte(std::string_view line) {
  const auto byte = realtime_byte(line);
  // A line with no such byte ends here, and so does a '$' line, whose parentheses protect nothing:
  // the '?' in "$J=G91 X1 (ok?)" is returned.
  if (!byte || gcode::trim_blanks(line).starts_with('$')) return byte;
  std::string buffer;
  // The second scan may find nothing or a later byte: "G0 X1 (ok?)" gives none, "G0 (a?) X1 !"
  // gives '!'.
  return realtime_byte(gcode::strip_comments(line, buffer));
}

std::string byte_name(char byte) {
  // Without the cast a signed 0x85 would be formatted as a negative number.
  const auto shown = static_cast<unsigned char>(byte);
  if (shown >= 0x20 && shown < 0x7F) return i18n::format("« {} »", "“{}”", byte);
  return fmt::format("0x{:02X}", shown);
}

std::optional<std::string> realtime_command_in_line(std::string_view line) {
  if (line.find('\x18') != std::string_view::npos) {
    return i18n::text_string(
        "0x18 est la remise à zéro du contrôleur, une commande temps réel qui ne part pas dans une ligne : utilisez "
        "l'arrêt d'urgence (ARRÊT) ou soft_reset",
        "0x18 is the controller's reset, a real-time command that no line can carry: use the emergency stop (STOP) "
        "or soft_reset");
  }
  // In UTF-8 the character U+0085 is the bytes C2 85, so one search finds both ways of typing it.
  if (line.find('\x85') != std::string_view::npos) {
    return i18n::text_string(
        "0x85 est l'annulation de déplacement du contrôleur, une commande temps réel qui ne part pas dans une ligne : "
        "utilisez jog_cancel",
        "0x85 is the controller's jog cancel, a real-time command that no line can carry: use jog_cancel");
  }
  return std::nullopt;
}

std::expected<void, machine::CommandError> screen_console_line(std::string_view line) {
  using machine::CommandError;
  // Comes before the length and printable checks, so that these two bytes get the advice on what
  // to use instead of the general refusal.
  if (auto realtime = realtime_command_in_line(line)) {
    return std::unexpected(CommandError::invalid_value(std::move(*realtime)));
  }
  if (line.empty() || line.size() > 255) return std::unexpected(CommandError(CommandError::InvalidValue));
  const auto printable = [](char c) { return c >= 0x20 && c <= 0x7E; };
  std::optional<char> byte;
  // Covers the whole line, comments included, and tabs, which realtime_byte lets through.
  if (const auto at = std::ranges::find_if_not(line, printable); at != line.end()) {
    byte = *at;
  } else if (line != "!" && line != "?" && line != "~") {
    byte = unsendable_byte(line);
  }
  if (!byte) return {};
  return std::unexpected(CommandError::invalid_value(i18n::format(
      "l'octet {} ne peut pas partir dans une ligne : le contrôleur l'exécuterait aussitôt ou y couperait la "
      "ligne. Retirez-le (une commande temps réel s'envoie seule)",
      "the byte {} cannot go inside a line: the controller would act on it at once or end the line there. "
      "Remove it (a real-time command is sent on its own)",
      byte_name(*byte))));
}

// Only the three exact forms count; another "$RST=" line gives none here, though
// console_confirmation still asks for it.
std::optional<EraseKind> erased_by(std::string_view line) {
  const std::string code = compact_code(line);
  if (code == "$RST=$") return EraseKind::Settings;
  if (code == "$RST=#") return EraseKind::Parameters;
  if (code == "$RST=*") return EraseKind::Everything;
  return std::nullopt;
}

std::optional<ConfirmAction> console_confirmation(std::string_view line) {
  // A lone "~" asks as a spindle command does, since a cycle start can resume a held program.
  if (gcode::trim_blanks(line) == "~" || gcode::line_starts_spindle(line)) {
    return ConfirmAction::SpindleCommand;
  }
  const std::string code = compact_code(line);
  // Tests the prefix only, so a "$RST=" line with an unfamiliar ending asks too.
  if (code.starts_with("$RST=")) return ConfirmAction::ResetController;
  switch (classify_line(line).kind) {
    case ConsoleLineKind::BoardFile: return ConfirmAction::StartJob;
    case ConsoleLineKind::StartupLine: {
      // The stored line runs at every reset, unseen: it asks now as a
      // spindle line would.
      const std::string_view stored = std::string_view(code).substr(code.find('=') + 1);
      if (gcode::line_starts_spindle(stored)) return ConfirmAction::SpindleCommand;
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

std::string startup_line_refusal(std::string_view line) {
  return i18n::format(
      "« {} » enregistre une ligne de démarrage qui déplace la machine : le contrôleur l'exécuterait à chaque remise "
      "à zéro, un ARRÊT compris. Enregistrez une ligne sans mouvement, prise d'origine ni déplacement manuel",
      "“{}” stores a startup line that moves the machine: the controller would run it at every reset, a STOP "
      "included. Store a line without a motion, a homing or a jog",
      i18n::trim(line));
}

std::expected<void, std::string> refuse_protected_lines(std::string_view text) {
  // With no ';' find returns npos and substr keeps the whole text.
  const std::string code = compact(text.substr(0, text.find(';')));
  // Lines that are not '$' commands pass: this function does not judge G-code, so callers must
  // check motion or spindle starts separately.
  if (!code.starts_with('$') || code.size() == 1) return {};
  const std::string_view given = i18n::trim(text);
  if (code.starts_with("$RST=")) {
    return std::unexpected(
        i18n::format("« {} » efface des réglages du contrôleur : passez par « Remise à zéro » des réglages "
                     "machine, qui demande une confirmation.",
                     "“{}” erases controller settings: use “Reset” in the machine settings, which asks for "
                     "confirmation.",
                     given));
  }
  if (code.starts_with("$N") && code.find('=') != std::string::npos) {
    // Both paths refuse; only the reason differs. "$N0=G0 X10" gets the text about motion,
    // "$N0=M5" the one that points to the console.
    if (const auto stored = stored_startup_line(text); stored && console_line_moves(*stored)) {
      return std::unexpected(startup_line_refusal(text));
    }
    return std::unexpected(
        i18n::format("« {} » change les lignes de démarrage du contrôleur, exécutées à chaque remise à zéro : "
                     "faites-le depuis la console.",
                     "“{}” changes the controller startup lines, run at every reset: do it from the console.", given));
  }
  const std::size_t equals = code.find('=');
  if (equals == std::string::npos) return {};
  // For "$110=5000" the '=' is at 4, so the three characters after '$' give 110. A name that does
  // not read as a number, such as the J of "$J=", writes no numbered setting and passes.
  const auto number = base::read_unsigned<std::uint32_t>(std::string_view(code).substr(1, equals - 1));
  if (!number || !grbl_settings::is_manufacturer_setting(*number)) return {};
  return std::unexpected(
      i18n::format("« {} » écrit un réglage du constructeur (${}) : passez par les réglages machine, section des "
                   "réglages du constructeur.",
                   "“{}” writes a manufacturer setting (${}): use the machine settings, manufacturer settings "
                   "section.",
                   given, *number));
}

}  // namespace vemro::driver::commands
