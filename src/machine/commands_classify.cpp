/*
 * Sorts a console line by the form the controller reads, then answers questions about it: may it
 * move the machine, unlock it, or go during homing or probing. as_read makes that form,
 * classify_line gives it a kind, and the other functions build on one or both. Nothing is stored
 * between calls, so each function reads the line afresh.
 */
#include "machine/commands_classify.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "gcode/gcode_lines.hpp"
#include "gcode/gcode_text.hpp"
#include "gcode/gcode_words.hpp"
#include "machine/commands_screen.hpp"

namespace vemro::driver::commands {

namespace {

// The line as GRBL reads it: comments and blanks removed, upper-cased.
std::string as_read(std::string_view line) {
  std::string buffer;
  return compact(gcode::strip_comments(line, buffer));
}

}  // namespace

ConsoleLineKind classify_line(std::string_view line) {
  const std::string text = as_read(line);
  const std::string_view view = text;
  ConsoleLineKind result;
  // The first match wins, so the narrow '$' forms must stand before the general '$' branch, which
  // would otherwise take them as a plain Command.
  if (view.starts_with("$J=") && view.size() > 2) {
    result.kind = ConsoleLineKind::Jog;
    result.jog_body = std::string(view.substr(3));
  } else if (view.starts_with("$F=")) {
    result.kind = ConsoleLineKind::BoardFile;
  } else if (view.empty()) {
    result.kind = ConsoleLineKind::GCode;
  } else if (view.starts_with('$') && view.find("/RUN") != std::string_view::npos) {
    // Matches after upper-casing, so "$SD/Run=/a.nc" is found as "$SD/RUN=/A.NC".
    result.kind = ConsoleLineKind::BoardFile;
  } else if (view.starts_with("$N") && view.find('=') != std::string_view::npos) {
    // Without '=' nothing is written: "$N" falls through to the general branch and is a Command.
    result.kind = ConsoleLineKind::StartupLine;
  } else if (view.starts_with("$H")) {
    result.kind = ConsoleLineKind::Command;
    result.homing = true;
  } else if (view.size() >= 2 && view.starts_with('$')) {
    result.kind = ConsoleLineKind::Command;
    const std::size_t equals = view.find('=');
    // "$110=5000" has '=' at 4 and "110" before it, all digits, so it is a setting. "$RST=*" fails
    // on its letters and "$=5" on the empty number.
    result.setting = equals != std::string_view::npos && equals > 1 &&
                     view.substr(1, equals - 1).find_first_not_of("0123456789") == std::string_view::npos;
  } else if (view == "!" || view == "$" || view == "?" || view == "~") {
    result.kind = ConsoleLineKind::Command;
  } else {
    result.kind = ConsoleLineKind::GCode;
  }
  return result;
}

std::optional<std::string> homing_command(std::string_view line) {
  // Most lines hold no '$': they are not read again.
  if (line.find('$') == std::string_view::npos) return std::nullopt;
  std::string text = as_read(line);
  if (!text.starts_with("$H")) return std::nullopt;
  return text;
}

bool console_line_moves(std::string_view line) {
  const ConsoleLineKind kind = classify_line(line);
  switch (kind.kind) {
    case ConsoleLineKind::Jog:
    case ConsoleLineKind::BoardFile: return true;
    case ConsoleLineKind::Command: return kind.homing;
    // The text being stored is not judged here; refuse_protected_lines takes it out with
    // stored_startup_line and passes that to this function.
    case ConsoleLineKind::StartupLine: return false;
    case ConsoleLineKind::GCode: return gcode::line_moves(line);
  }
  // Reached only by a kind outside the enum, which counts as moving.
  return true;
}

std::optional<std::string> stored_startup_line(std::string_view line) {
  if (line.find('$') == std::string_view::npos || classify_line(line).kind != ConsoleLineKind::StartupLine) {
    return std::nullopt;
  }
  const std::string text = as_read(line);
  // The StartupLine kind guarantees an '='. "$N0=" gives an empty string, not none.
  return text.substr(text.find('=') + 1);
}

bool console_line_unlocks(std::string_view line) {
  return line.find('$') != std::string_view::npos && as_read(line) == "$X";
}

std::optional<std::string> halt_release_line(std::string_view line) {
  std::string text = as_read(line);
  if (text != "$X" && text != "M999") return std::nullopt;
  return text;
}

bool console_line_waits_for_homing(std::string_view line) {
  return console_line_moves(line) || console_line_unlocks(line);
}

bool console_line_allowed_while_probing(std::string_view line) {
  const ConsoleLineKind kind = classify_line(line);
  if (kind.kind == ConsoleLineKind::Command) {
    const std::string text = as_read(line);
    constexpr std::string_view kAllowed[] = {"?", "!", "~", "$G", "$#", "$$", "$I"};
    return std::ranges::find(kAllowed, text) != std::end(kAllowed);
  }
  if (kind.kind != ConsoleLineKind::GCode) return false;
  std::vector<gcode::Word> words;
  // An empty line is GCode too, and all_of would accept an empty word list, hence the explicit
  // refusal.
  if (!gcode::parse_words(gcode::strip_comments(line), words) || words.empty()) return false;
  return std::ranges::all_of(words,
                             [](const gcode::Word& w) { return w.letter == 'M' && (w.value == 5 || w.value == 9); });
}

}  // namespace vemro::driver::commands
