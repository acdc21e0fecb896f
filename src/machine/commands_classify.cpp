#include "machine/commands_classify.hpp"

#include "gcode/gcode_lines.hpp"
#include "gcode/gcode_text.hpp"
#include "machine/commands_screen.hpp"

namespace vemro::driver::commands {

ConsoleLineKind classify_line(std::string_view line) {
  std::string buffer;
  const std::string text = compact(gcode::strip_comments(line, buffer));
  const std::string_view view = text;
  ConsoleLineKind result;
  if (view.starts_with("$J=") && view.size() > 2) {
    result.kind = ConsoleLineKind::Jog;
    result.jog_body = std::string(view.substr(3));
  } else if (view.starts_with("$F=")) {
    result.kind = ConsoleLineKind::BoardFile;
  } else if (view.empty()) {
    result.kind = ConsoleLineKind::GCode;
  } else if (view.starts_with('$') && view.find("/RUN") != std::string_view::npos) {
    result.kind = ConsoleLineKind::BoardFile;
  } else if (view.starts_with("$N") && view.find('=') != std::string_view::npos) {
    result.kind = ConsoleLineKind::StartupLine;
  } else if (view.starts_with("$H")) {
    result.kind = ConsoleLineKind::Command;
    result.homing = true;
  } else if (view.size() >= 2 && view.starts_with('$')) {
    result.kind = ConsoleLineKind::Command;
    const std::size_t equals = view.find('=');
    result.setting = equals != std::string_view::npos && equals > 1 &&
                     view.substr(1, equals - 1).find_first_not_of("0123456789") == std::string_view::npos;
  } else if (view == "!" || view == "$" || view == "?" || view == "~") {
    result.kind = ConsoleLineKind::Command;
  } else {
    result.kind = ConsoleLineKind::GCode;
  }
  return result;
}

bool console_line_moves(std::string_view line) {
  const ConsoleLineKind kind = classify_line(line);
  switch (kind.kind) {
    case ConsoleLineKind::Jog:
    case ConsoleLineKind::BoardFile: return true;
    case ConsoleLineKind::Command: return kind.homing;
    case ConsoleLineKind::StartupLine: return false;
    case ConsoleLineKind::GCode: return gcode::line_moves(line);
  }
  return true;
}

bool console_line_disturbs_probing(std::string_view line) {
  if (console_line_moves(line)) return true;
  if (classify_line(line).kind != ConsoleLineKind::GCode) return false;
  return gcode::line_changes_reading(line) || gcode::line_starts_spindle(line) || gcode::line_starts_coolant(line);
}

}  // namespace vemro::driver::commands
