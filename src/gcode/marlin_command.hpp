#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A line as Marlin's parser reads it, whatever the spelling: the hub must
// refuse a command the board would run however the user wrote it.
namespace vemro::gcode {

// The command Marlin runs for a line: read up to its comment (';'), blanks
// and case ignored, a leading line number skipped, so "N10 m 028 X1" is
// M28. `rest` is what follows the number, compacted the same way (a
// sub-code included: Marlin runs M28.1 as M28).
struct MarlinCommand {
  char letter = 0;  // 'G', 'M' or 'T'
  std::uint32_t code = 0;
  std::string rest;
};

// None for a line that names no command.
std::optional<MarlinCommand> marlin_command(std::string_view line);

// The commands of a macro of the board's own (M810 to M819, its commands
// parted by '|', each read as a line of its own when the macro runs), in
// the compact form; none for any other line.
std::vector<std::string> marlin_macro_commands(std::string_view line);

// Whether the line makes a Marlin board write the lines that follow to a
// card file instead of running them (M28), itself or, for a macro, when
// called.
bool marlin_card_write(std::string_view line);

}  // namespace vemro::gcode
