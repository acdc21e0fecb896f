#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gcode/gcode_words.hpp"
#include "gcode/modal_state.hpp"

// Tests and rewrites of single G-code lines that the job streamer, the job
// control, the go-to moves and the command set rely on. An unreadable line
// answers false or is returned unchanged.
namespace vemro::gcode {

// True when the line, comments removed, starts the spindle (M3 or M4).
// A '$' line never does.
bool line_starts_spindle(std::string_view line);

// True when the line holds a probing move: "G38" or "g38" anywhere in it.
// A test of the text alone, cheap enough for every line in flight.
bool line_probes(std::string_view line);

// True when the line, comments removed, may move the machine: it names a
// motion (G0 to G3, G5, G28, G30, G33, G38.x, or a canned cycle: G73, G76,
// G81 to G89), or holds an axis word (X, Y, Z, A, B, C) that no offset
// takes (G10, G43.1, G92) and so moves in the modal motion. A '$' line
// never does; a line that cannot be read counts as moving, since the
// controller may read it otherwise.
bool line_moves(std::string_view line);

// True when the line changes the work offset that the controller reports:
// G10, G43.1, G49, G54..G59, G92 or G92.1.
bool line_changes_offsets(std::string_view line);

// True when the line moves a work zero: G10 L2, G10 L20, G92 or G92.1, or
// the work Z zero by a tool length offset, G43.1 or G49.
bool line_moves_work_zero(std::string_view line);

// Makes a line self-contained after the controller's modal motion may have
// changed behind the job's back: a line with X, Y or Z words and no motion
// of its own gets the given motion in front ("X5" -> "G1 X5"). Lines that
// cannot be read, name a motion, use axis words for something else (G10,
// G28, G30, G53, G92), and every line when the motion is Cancel, are
// returned unchanged.
std::string explicit_motion(std::string_view line, Motion motion, uint8_t probe_sub_code);

// Word texts, in order: every word except M0, M1 and M6 ...
std::vector<std::string> words_without_stops(std::span<const Word> words);
// ... only the M0, M1, M6 and T words ...
std::vector<std::string> stop_and_tool_words(std::span<const Word> words);
// ... only the X, Y and Z words.
std::vector<std::string> axis_words_text(std::span<const Word> words);

// True when a readable line holds `letter` 43 (called with 'G': the program
// applies tool length offsets from the controller's tool table).
bool any_line_uses_tool_table(std::span<const std::string> lines, char32_t letter);
bool any_line_uses_tool_table(std::span<const std::string_view> lines, char32_t letter);

// Appends `text` and a line feed to `program`, and `mark` (the source line
// the text stands for, 0 for a generated line) to the parallel `marks`.
void append_line(std::string& program, std::vector<uint32_t>& marks, std::string_view text, uint32_t mark);

}  // namespace vemro::gcode
