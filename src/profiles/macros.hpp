#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vemro::profiles {

// A named list of commands, one a line, that the user runs with one action.
struct Macro {
  std::string name;
  std::string commands;
  // Kept for the front-ends; nothing here interprets it.
  std::optional<std::string> shortcut;

  // Messages for the user, in the current language; empty when acceptable.
  std::vector<std::string> validate() const;

  bool operator==(const Macro&) const = default;
};

}  // namespace vemro::profiles

namespace vemro::macros {

// The lines of the macro that are sent: split at LF (a CR before it goes
// too), trimmed, and kept when is_command_line holds.
std::vector<std::string> command_lines(const profiles::Macro& macro);

// False for an empty line, a ";" comment and a line wholly in parentheses.
bool is_command_line(std::string_view trimmed_line);

// True when a command line holds an M3 or M4 word outside comments: such a
// macro needs the user's confirmation before it runs.
bool starts_spindle(const profiles::Macro& macro);

// The three macros of a new profile, named in the current language.
std::vector<profiles::Macro> default_macros();

// A coordinate for G-code: at most three decimals, trailing zeros and a bare
// point cut, "-0" written "0", a point in every language.
std::string format_coord(double value);

}  // namespace vemro::macros
