// Moves in machine coordinates (GRBL's G53). Marlin has G53 only in builds
// with CNC coordinate systems, off in the shipped configuration: elsewhere
// "G53 G0 Z-1" is an unknown command and nothing moves. So G53 never goes
// to the board. The move goes in the board's logical coordinates instead,
// logical = machine - offset, with the offset (machine minus logical) of a
// position report taken at rest just before it: the offset changes with
// G92, homing and restarts, and the step counts run ahead of the logical
// position while the board moves.
#include <algorithm>
#include <optional>

#include "base/read_number.hpp"

#include "bridge/marlin_bridge.hpp"
#include "gcode/gcode_text.hpp"
#include "gcode/gcode_words.hpp"
#include "i18n/text.hpp"

namespace vemro::bridge {

namespace {

constexpr double kMillimetresPerInch = 25.4;

}  // namespace

std::size_t MarlinBridge::expand_machine_moves(std::vector<std::string>& lines) const {
  const auto move = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return is_machine_move(l); });
  if (move == lines.end()) return 0;
  // The board at rest reports its position: the report that gives the
  // move its offset.
  std::vector<std::string> expanded{"M400", "M114"};
  // G53 ignores the distance mode; the board's logical move does not.
  const bool incremental = !modal_.absolute;
  if (incremental) expanded.emplace_back("G90");
  expanded.push_back(std::move(*move));
  if (incremental) expanded.emplace_back("G91");
  const auto at = lines.erase(move);
  const auto report = lines.insert(at, expanded.begin(), expanded.end()) + 1;
  return static_cast<std::size_t>(lines.end() - report);
}

bool MarlinBridge::is_machine_move(std::string_view line) { return line.starts_with("G53 "); }

std::optional<MarlinBridge::Axes> MarlinBridge::machine_from_steps(const Axes& steps) const {
  Axes machine{};
  for (std::uint32_t axis = 0; axis < 3; ++axis) {
    const auto found = settings_.find(100 + axis);
    const auto per_unit = found == settings_.end() ? std::nullopt : base::read_float(found->second);
    if (!per_unit || !(*per_unit > 0)) return std::nullopt;
    machine[axis] = steps[axis] / *per_unit;
  }
  return machine;
}

void MarlinBridge::note_machine_offset(const Axes& reported, const std::optional<Axes>& steps) {
  Command* command = front_command();
  if (!command || command->offset_report_left == 0 || command->unacknowledged != command->offset_report_left) return;
  const auto machine = steps ? machine_from_steps(*steps) : std::nullopt;
  if (!machine) return;
  command->machine_offset = Axes{(*machine)[0] - reported[0], (*machine)[1] - reported[1], (*machine)[2] - reported[2]};
}

std::optional<std::string> MarlinBridge::logical_move(const QueuedLine& line) {
  const Command* command = command_by_id(line.id);
  const auto words = gcode::parse_words(line.text);
  if (!command || !command->machine_offset || !words) return std::nullopt;
  const bool inches = std::any_of(words->begin(), words->end(), [](const gcode::Word& w) { return w.is('G', 20); });
  const double unit = inches ? kMillimetresPerInch : 1;
  std::string logical;
  for (const gcode::Word& word : *words) {
    if (word.is('G', 53) || word.is('G', 20)) continue;
    if (!logical.empty()) logical += ' ';
    const std::size_t axis = word.letter == 'X' ? 0 : word.letter == 'Y' ? 1 : word.letter == 'Z' ? 2 : 3;
    if (axis == 3) {
      logical += word.text();
      continue;
    }
    logical += static_cast<char>(word.letter);
    gcode::append_number(logical, word.value - (*command->machine_offset)[axis] / unit);
  }
  return logical;
}

std::string MarlinBridge::unknown_offset_text() {
  return i18n::text_string(
      "déplacement en coordonnées machine (G53) non fait : la position machine de Marlin est inconnue (la carte "
      "ne donne pas ses pas moteur, ou ses pas par unité $100 à $102 n'ont pas été lus)",
      "move in machine coordinates (G53) not made: Marlin's machine position is unknown (the board reports no step "
      "counts, or its steps per unit $100 to $102 have not been read)");
}

}  // namespace vemro::bridge
