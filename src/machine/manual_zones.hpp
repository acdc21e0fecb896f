#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "checks/machine_snapshot.hpp"
#include "gcode/axes.hpp"
#include "gcode/modal_state.hpp"

// The no-go check of manual lines (console lines, jogs, probing moves,
// go-to moves): each line runs through the job dry run from where the lines
// accepted before it leave the tool, and a move into a keep-out zone, or one
// that cannot be checked, is refused before anything is queued.
namespace vemro::machine {

// Where accepted manual lines leave the tool: its machine position and
// modal state, each unknown when it cannot be told.
struct ZoneCheckEnd {
  std::optional<Axes> position;
  std::optional<gcode::ModalState> modal;
};

// Checks one line from `end` against the machine as `machine` shows it,
// with `enabled` zones on; moves `end` on when the line passes. Refuses
// with the keep-out check's text.
std::expected<void, std::string> check_manual_line(std::string_view line, const MachineSnapshot& machine,
                                                   std::size_t enabled, ZoneCheckEnd& end);

// What the check of a list of lines reads of the machine, copied, so that
// a long list may be checked on any thread.
struct LinesZoneBasis {
  MachineSnapshot machine;
  std::size_t enabled = 0;
  ZoneCheckEnd start;  // where the lines accepted before them leave the tool
};

// Checks `lines` in turn, each from where the one before leaves the tool;
// gives where the last leaves it, or the first refusal.
std::expected<ZoneCheckEnd, std::string> check_manual_lines(std::span<const std::string> lines,
                                                            const LinesZoneBasis& basis);

// The refusal of `lines` checked from `basis`: none when they pass, or
// without a basis (the machine has no zone at all).
std::optional<std::string> lines_zone_refusal(std::span<const std::string> lines,
                                              const std::optional<LinesZoneBasis>& basis);

}  // namespace vemro::machine
