#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

// Smoothieware reads the X, Y and Z of G38.2 to G38.5 as a distance from
// where the tool stands when the probe starts (the end of the moves planned
// before it), whatever the distance mode; GRBL reads them as a target in
// the distance mode, work coordinates in G90. The translator asks the board
// where its planned moves end (M114) just before a probing line and writes
// the line's target as the distance from there.
namespace vemro::bridge {

// The distance mode and unit in force before a probing line.
struct ProbeModes {
  bool metric = true;
  bool absolute = true;
};

// True for a line with a G38.x word.
bool is_probe_line(std::string_view line);

// The work position of Smoothieware's answer to M114, "ok C: X:1.0000
// Y:2.0000 Z:-3.0000", in the unit the board was in; none when the line
// does not hold all three.
std::optional<std::array<double, 3>> read_board_position(std::string_view line);

// The probing line with each of its X, Y and Z made the distance from
// `from` (M114's numbers, in the unit of `before`) to the GRBL target,
// written in the line's own unit; the other words as they were. A move in
// machine coordinates (G53) is refused with a text for people: the board
// probes from where the tool stands and has no machine target.
std::expected<std::string, std::string> probe_by_distance(std::string_view line, const std::array<double, 3>& from,
                                                          const ProbeModes& before);

}  // namespace vemro::bridge
