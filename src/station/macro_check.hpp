#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "profiles/macros.hpp"

// What the station checks of a macro before it offers or sends it.
namespace vemro::station {

// The macro's problems in order: its own (name, lines, non-ASCII text),
// then for each line of its text the driver's refusal of a protected line,
// or a line that cannot go out as it is (empty once trimmed, a control
// character, more than 255 bytes).
std::vector<std::string> check_macro(const profiles::Macro& macro);

// Whether running it needs the spindle confirmation: an M3 or M4, or a
// line that is exactly "~" (cycle start).
bool needs_spindle_confirmation(const profiles::Macro& macro);

// Whether that command line starts the spindle ("~" alone, or an M3 or M4
// word).
bool line_starts_spindle(std::string_view line);

// The lines of a macro's text: cut at "\n", a "\r" before it dropped,
// empty lines kept.
std::vector<std::string_view> text_lines(std::string_view text);

}  // namespace vemro::station
