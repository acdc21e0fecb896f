#pragma once

#include <optional>
#include <string>
#include <string_view>

// The text-level G-code helpers: comments, console words and the way
// numbers are written into G-code.
namespace vemro::gcode {

// Writes `line` without its comments into `buffer` (cleared first) and
// returns a view of it, trimmed. Everything from the first ';' goes; inside
// the rest, parentheses nest, a ')' without its '(' is dropped and an
// unclosed '(' removes what follows it.
std::string_view strip_comments(std::string_view line, std::string& buffer);
std::string strip_comments(std::string_view line);

// The first comment of a line, trimmed: the text after the first '(' up to
// its ')' (or the end) when that '(' comes before any ';', else the text
// after the ';'. None for a line without one, or an empty comment. The view
// points into `line`.
std::optional<std::string_view> first_comment(std::string_view line);

// Whether a line opens with a word of two letters or more ("version",
// "ls -s /sd", "config-get sd x", "md5sum f"): a word of a board's console,
// not a G-code word, which is one letter and a number.
bool opens_with_console_word(std::string_view line);

// A number as the driver writes it into G-code: rounded to three decimals,
// trailing zeros and a bare point cut, "-0" written "0", always a point.
// 10.5 -> "10.5", 100 -> "100", -0.0004 -> "0", 1.9996 -> "2".
std::string format_number(double value);
// The same, appended to `out` (for lines built piece by piece).
void append_number(std::string& out, double value);

}  // namespace vemro::gcode
