#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gcode/controller_kind.hpp"
#include "gcode/gcode_words.hpp"

// Line screens of the dry run: what the controller would refuse, act on
// out of band, or keep in its memory.
namespace vemro::preflight {

// Letters GRBL 1.1 takes with any value.
constexpr bool grbl_letter_passes(char32_t letter) {
  switch (letter) {
    case 'F':
    case 'I':
    case 'J':
    case 'K':
    case 'L':
    case 'N':
    case 'P':
    case 'R':
    case 'S':
    case 'T':
    case 'X':
    case 'Y':
    case 'Z': return true;
    default: return false;
  }
}

// GRBL 1.1 rejects every word outside its set: the finding for `word`, of
// the given code and sub-code, or none when it is accepted (M6 only when the
// driver pauses at tool changes).
std::optional<std::string> unsupported_word_finding(const gcode::Word& word, uint32_t code, uint32_t sub_code,
                                                    bool pause_at_tool_change);

// A GRBL-family controller acts at once on '!', '~', '?' and bytes outside
// printable ASCII, wherever they stand in a line (0xA0, the second byte of
// "à", toggles flood coolant). The finding for the first such byte of a
// line without its comments, or none. A tab is only white space.
std::optional<std::string> realtime_byte_finding(uint64_t line, std::string_view text);
// The bytes that finding passes: printable ASCII but '!', '~' and '?', and
// the tab.
constexpr bool realtime_plain_byte(unsigned char byte) {
  return (byte >= 0x20 && byte <= 0x7E && byte != '!' && byte != '~' && byte != '?') || byte == '\t';
}

// A controller keeps a line in a buffer of fixed size once it has dropped
// blanks and comments, and refuses a longer line with error 11 (GRBL 1.1:
// 79 characters; grblHAL: 256). The finding for `text`, a line without its
// comments, that is longer than the buffer of `kind`, or none; controllers
// reached through a translator are not screened here.
std::optional<std::string> line_length_finding(uint64_t line, std::string_view text, machine::ControllerKind kind);

// A "$" line that writes the controller's memory: "$RST=", a startup line
// "$N...=", a setting "$<number>=", the build info "$I=". The finding, or none.
std::optional<std::string> protected_line_finding(std::string_view text);

// The warning for a stop (M0, M1, M6) below the safe height.
std::string stop_below_safe_height(double safe_height);

}  // namespace vemro::preflight
