/*
 * Reads a controller's status report into a StatusReport that is reused from one report to the
 * next. StatusReport::parse takes the state from the head, then walks the fields between '|' signs
 * and hands their values to small readers. Fields that may be left out of a report are written
 * straight to the members, while positions, pins, line number and board progress wait in locals.
 * After the loop the locals are applied and the other position is worked out from the work offset,
 * so a WCO may come before or after the position.
 */
#include "gcode/status_report.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "base/read_number.hpp"
#include "gcode/blank.hpp"
#include "gcode/read_number.hpp"

namespace vemro::machine {
namespace {

// Shared by GrblState::parse and to_text, so one entry serves both directions; the array size has
// to grow with a new state.
constexpr std::array<std::pair<std::string_view, GrblState::Kind>, 9> kStateNames = {{
    {"Idle", GrblState::Idle},
    {"Run", GrblState::Run},
    {"Hold", GrblState::Hold},
    {"Jog", GrblState::Jog},
    {"Alarm", GrblState::Alarm},
    {"Door", GrblState::Door},
    {"Check", GrblState::Check},
    {"Home", GrblState::Home},
    {"Sleep", GrblState::Sleep},
}};

// Splits at the first `separator`; the second part is empty without one.
std::pair<std::string_view, std::string_view> split_once(std::string_view text, char separator, bool& found) {
  const size_t at = text.find(separator);
  found = at != std::string_view::npos;
  if (!found) return {text, {}};
  return {text.substr(0, at), text.substr(at + 1)};
}

Pins read_pins(std::string_view value) {
  Pins pins;
  for (char c : value) {
    switch (c) {
      case 'X': pins.x = true; break;
      case 'Y': pins.y = true; break;
      case 'Z': pins.z = true; break;
      case 'P': pins.probe = true; break;
      case 'D': pins.door = true; break;
      case 'H': pins.hold = true; break;
      case 'R': pins.reset = true; break;
      case 'S': pins.cycle_start = true; break;
      default: break;
    }
  }
  return pins;
}

// 'S' and 'C' write the same field: the later letter wins when both are present.
AccessoryState read_accessories(std::string_view value) {
  AccessoryState accessories;
  for (char c : value) {
    switch (c) {
      case 'S': accessories.spindle = 1; break;
      case 'C': accessories.spindle = 2; break;
      case 'F': accessories.flood = true; break;
      case 'M': accessories.mist = true; break;
      default: break;
    }
  }
  return accessories;
}

// "SD:<percent>,<name>": false when the percentage does not read. The name
// is written into the existing record so that its text is reused.
bool read_sd(std::string_view value, std::optional<SdProgress>& sd) {
  bool has_name = false;
  const auto [percent_text, name] = split_once(value, ',', has_name);
  const auto percent = base::read_float(gcode::trim_blanks(percent_text));
  if (!percent) return false;
  // Reached once the percentage has been read, so a bad value makes no empty record.
  if (!sd) sd.emplace();
  sd->percent = std::clamp(*percent, 0.0, 100.0);
  sd->name.assign(gcode::trim_blanks(name));
  return true;
}

// "DJ:<position>,<size>[,<extra>]"
std::optional<BoardFileProgress> read_board_file(std::string_view value) {
  std::array<std::string_view, 3> pieces;
  size_t count = 0;
  while (count < pieces.size()) {
    const size_t comma = value.find(',');
    pieces[count++] = gcode::trim_blanks(value.substr(0, comma));
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  if (count < 2) return std::nullopt;
  const auto position = base::read_unsigned<std::uint64_t>(pieces[0]);
  const auto size = base::read_unsigned<std::uint64_t>(pieces[1]);
  if (!position || !size) return std::nullopt;
  BoardFileProgress progress{*position, *size, std::nullopt};
  if (count == 3) {
    const auto extra = base::read_float(pieces[2]);
    // A bad third piece leaves extra empty but keeps the position and size.
    if (extra && std::isfinite(*extra) && *extra >= 0) progress.extra = *extra;
  }
  return progress;
}

}  // namespace

GrblState GrblState::parse(std::string_view field) {
  bool has_sub = false;
  const auto [name_text, sub_text] = split_once(field, ':', has_sub);
  GrblState state;
  const std::string_view name = gcode::trim_blanks(name_text);
  for (const auto& [known, kind] : kStateNames) {
    if (name == known) state.kind = kind;
  }
  if (has_sub) state.sub_state = base::read_unsigned<std::uint8_t>(gcode::trim_blanks(sub_text)).value_or(0);
  return state;
}

std::string GrblState::to_text() const {
  switch (kind) {
    case Hold: return "Hold:" + std::to_string(sub_state);
    case Door: return "Door:" + std::to_string(sub_state);
    case Unknown: return "?";
    default: break;
  }
  for (const auto& [name, known] : kStateNames) {
    if (known == kind) return std::string(name);
  }
  return "?";
}

void StatusReport::parse(std::string_view inner, double unit_factor) {
  // Without a '|' this is npos: substr takes the whole text as the state and the loop below is
  // skipped.
  size_t bar = inner.find('|');
  state = GrblState::parse(inner.substr(0, bar));

  std::optional<Axes> mpos;
  std::optional<Axes> wpos;
  bool has_accessories = false;
  bool has_overrides = false;
  bool has_sd = false;
  Pins report_pins;
  std::optional<uint32_t> report_line;
  std::optional<BoardFileProgress> report_board_file;

  while (bar != std::string_view::npos) {
    inner.remove_prefix(bar + 1);
    // Moves on before the key is looked at, so the continue below cannot loop forever; on the last
    // field it becomes npos and ends the loop after this pass.
    bar = inner.find('|');
    bool has_colon = false;
    const auto [key, value] = split_once(inner.substr(0, bar), ':', has_colon);
    if (!has_colon) continue;

    if (key == "MPos") {
      mpos = read_axes(value, unit_factor);
    } else if (key == "WPos") {
      wpos = read_axes(value, unit_factor);
    } else if (key == "WCO") {
      work_offset = read_axes(value, unit_factor);
    } else if (key == "FS" || key == "F") {
      const FloatList numbers = read_float_list(value);
      // The factor scales the feed alone: "FS:10,8000" in inches gives 254 mm/min and 8000
      // rev/min. A lone "F:10" sets the speed to 0.
      feed = numbers.count >= 1 ? numbers.first[0] * unit_factor : 0;
      spindle_speed = numbers.count >= 2 ? numbers.first[1] : 0;
    } else if (key == "Ov") {
      const U32List numbers = read_u32_list(value);
      // A list that does not hold exactly three numbers is ignored whole, and the last overrides
      // stay.
      if (numbers.count == 3) {
        overrides = Overrides{numbers.first[0], numbers.first[1], numbers.first[2]};
        has_overrides = true;
      }
    } else if (key == "Bf") {
      const U32List numbers = read_u32_list(value);
      if (numbers.count == 2) buffer = BufferFree{numbers.first[0], numbers.first[1]};
    } else if (key == "Ln") {
      report_line = base::read_unsigned<std::uint32_t>(gcode::trim_blanks(value));
    } else if (key == "Pn") {
      report_pins = read_pins(value);
    } else if (key == "A") {
      accessories = read_accessories(value);
      has_accessories = true;
    } else if (key == "SD") {
      has_sd = read_sd(value, sd_progress);
    } else if (key == "DJ") {
      report_board_file = read_board_file(value);
    }
  }

  // Pins, line number and file progress describe this report alone; the
  // other fields come only now and then and keep their last value.
  pins = report_pins;
  line_number = report_line;
  board_file = report_board_file;
  // Cleared here and not before the loop, so that read_sd finds the old record and can reuse its
  // name.
  if (!has_sd) sd_progress.reset();
  // A report with overrides but no accessories says that none is on.
  if (!has_accessories && has_overrides) accessories = AccessoryState{};

  // Taken after the loop, so a WCO that follows the position in the same report counts; with no
  // offset known, zero is used.
  const Axes offset = work_offset.value_or(Axes{0, 0, 0});
  // MPos wins when both are present. With MPos 10 and WCO 4 on an axis, the work position is 6;
  // from WPos 6 the machine position is 10. With neither, both positions keep their last values.
  if (mpos) {
    machine_position = mpos;
    work_position = Axes{(*mpos)[0] - offset[0], (*mpos)[1] - offset[1], (*mpos)[2] - offset[2]};
  } else if (wpos) {
    work_position = wpos;
    machine_position = Axes{(*wpos)[0] + offset[0], (*wpos)[1] + offset[1], (*wpos)[2] + offset[2]};
  }
}

}  // namespace vemro::machine
