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

// The confirmation that a console line needs before it goes out, none when
// it may go as it is. The console must not be a way around the commands
// that ask first: a line that starts the spindle and a lone "~" (cycle
// start) ask like them, as do a line that erases controller data, one that
// plays a file of the controller's card, and a startup line that would
// start the spindle at every reset.
std::optional<machine::ConfirmAction> console_confirmation(std::string_view line);

// What a console line erases, when it is a "$RST=" line.
std::optional<EraseKind> erased_by(std::string_view line);

// Refuses the lines that must not go out through a macro, a console text or
// an accessory command: erasing settings, writing startup lines and writing
// a manufacturer setting. The refusal says which way to take instead.
std::expected<void, std::string> refuse_protected_lines(std::string_view text);

}  // namespace vemro::driver::commands
