#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "machine/confirm.hpp"

namespace vemro::machine {

// Controller data that "$RST=" erases.
enum class EraseKind : std::uint8_t {
  Settings = 0,    // "$RST=$"
  Parameters = 1,  // "$RST=#": work offsets, tool table, probe result
  Everything = 2,  // "$RST=*"
};

}  // namespace vemro::machine

// Screens for the lines that users type or configure (console lines, macro
// lines, accessory commands) before the driver sends them.
namespace vemro::driver::commands {

using machine::EraseKind;

// "$RST=$", "$RST=#" or "$RST=*".
std::string_view erase_line(EraseKind kind);

// The text with every white-space character removed (Unicode, not only
// blanks) and ASCII letters upper-cased: the form the controller reads.
std::string compact(std::string_view text);

// 1 to 255 bytes, each printable ASCII (0x20..0x7E): one line for the
// controller, which can neither split nor extend the stream.
bool sendable_line(std::string_view line);

// The first byte of `text` that a GRBL controller acts on at once wherever
// it stands ('!', '~', '?', the reset 0x18, bytes of 0x80 and above), that
// would cut the line in two (a carriage return or a line feed), or another
// control byte. A tab is only white space.
std::optional<char> realtime_byte(std::string_view text);

// The first such byte that keeps `line` from going out: in a G-code line
// those inside comments do not count, since the comments can be left out;
// a '$' line has no comments.
std::optional<char> unsendable_byte(std::string_view line);

// A byte as refusals and warnings name it: “!” (« ! » in French), or 0x18
// for a byte that cannot be shown.
std::string byte_name(char byte);

// A line holding the controller's reset (0x18) or its jog cancel (0x85,
// as a byte or as the character U+0085) typed in it: what to use instead,
// since either is a real-time command that no line carries. None for any
// other line.
std::optional<std::string> realtime_command_in_line(std::string_view line);

// A console line as it may go to the controller: 1 to 255 bytes of
// printable ASCII, and no '!', '~' or '?' outside its comments unless it is
// that real-time command alone. A refusal is InvalidValue, naming the byte
// when a byte is at fault, so that nothing is accepted that would be
// dropped when its turn comes.
std::expected<void, machine::CommandError> screen_console_line(std::string_view line);

// The confirmation that a console line needs before it goes out, none when
// it may go as it is. The console must not be a way around the commands
// that ask first: a line that starts the spindle and a lone "~" (cycle
// start) ask like them, as do a line that erases controller data, one that
// plays a file of the controller's card, and a startup line that would
// start the spindle at every reset.
std::optional<machine::ConfirmAction> console_confirmation(std::string_view line);

// What a console line erases, when it is a "$RST=" line.
std::optional<EraseKind> erased_by(std::string_view line);

// The refusal of a startup-line write whose line would move the machine
// (a motion, a homing, a jog): the controller would run it at every reset,
// a STOP's included. `line` is named as given, trimmed.
std::string startup_line_refusal(std::string_view line);

// Refuses the lines that must not go out through a macro, a console text or
// an accessory command: erasing settings, writing startup lines and writing
// a manufacturer setting. The refusal says which way to take instead; for a
// startup line that would move the machine, startup_line_refusal.
std::expected<void, std::string> refuse_protected_lines(std::string_view text);

}  // namespace vemro::driver::commands
