#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// Reading GRBL `$N=value` lines and whole settings dumps (the answer to "$$",
// a backup file, a pasted text).
namespace vemro::grbl_settings {

// Setting number to value text, in ascending number order. Values stay as
// read (trimmed, not normalised: 5000.000 stays 5000.000).
using SettingsMap = std::map<std::uint32_t, std::string>;

// Whether a value may be written to a controller: 1 to 32 bytes once trimmed,
// and a finite number (base::read_decimal).
bool is_valid_value(std::string_view value);

// One `$N=value` line; a comment from the first ';' or '(' is dropped.
// Nothing for other lines ("ok", "$$", "$N0=...", messages).
std::optional<std::pair<std::uint32_t, std::string>> parse_line(std::string_view line);

// Every setting line of a text (LF or CR LF line ends); the last occurrence
// of a number wins.
SettingsMap parse_dump(std::string_view text);

}  // namespace vemro::grbl_settings
