#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vemro::driver::commands {

// What a console line is, for the checks that a line must pass before it is
// queued.
struct ConsoleLineKind {
  enum Kind : std::uint8_t {
    GCode = 0,        // plain G-code (the empty line included)
    Jog = 1,          // "$J=" with its G-code body
    BoardFile = 2,    // the controller would play a file of its card
    StartupLine = 3,  // writes a startup line ("$N...=")
    Command = 4,      // another '$' command or a real-time character
  };

  Kind kind = GCode;
  std::string jog_body;  // Jog: the text after "$J=", without blanks, upper-cased
  bool homing = false;   // Command: "$H", "$HX", ...
  bool setting = false;  // Command: writes a setting ("$110=5000")

  bool operator==(const ConsoleLineKind&) const = default;
};

// Classifies a line with its comments removed, every white space removed
// and ASCII letters upper-cased: "$j = g91 x10" is the jog "G91X10".
ConsoleLineKind classify_line(std::string_view line);

// The homing command a console line is, as GRBL reads it (comments and
// blanks removed, letters upper-cased): "$H", "$HX", "$HXY"... ("$ h x (c)"
// is "$HX"); none for any other line. GRBL enters its homing state for any
// of them before it checks what follows "$H".
std::optional<std::string> homing_command(std::string_view line);

// Whether a console line may move the machine: a jog, a homing, a file of
// the controller's card, or a G-code line that gcode::line_moves says does.
bool console_line_moves(std::string_view line);

// The line a startup-line write stores, as the controller reads it
// ("$n1 = g91 g0 x-3" stores "G91G0X-3"); none for any other line. GRBL
// runs the line it stores at once, then after every reset that does not
// end in an alarm.
std::optional<std::string> stored_startup_line(std::string_view line);

// Whether a console line unlocks the controller ("$X", in any case, with
// blanks and comments).
bool console_line_unlocks(std::string_view line);

// A halted Smoothieware board's way out as a console line reads ("$X" or
// "M999", in any case, with blanks and comments), as it is to be sent.
std::optional<std::string> halt_release_line(std::string_view line);

// Whether a console line must wait for the end of a homing search: GRBL
// reads no line while it homes and would run it after the search. That is
// a line that may move the machine (console_line_moves), or an unlock
// ("$X"); a query, a setting or a mode may wait.
bool console_line_waits_for_homing(std::string_view line);

// Whether a console line may go while probing is under way: only what
// cannot change the probe does. That is a line of M5 and M9 words alone
// (the spindle and coolant off), the controller's queries "?", "$G", "$#",
// "$$" and "$I", and the stops "!" (feed hold) and "~" (cycle start); case,
// blanks and comments aside. Every other line is refused, whatever it
// does: a mode (G93 would turn the probe's feed into an inverse time, G61,
// G20), a program stop (M0), check mode ($C), a tool change, a speed or a
// feed word, a move, a setting.
bool console_line_allowed_while_probing(std::string_view line);

}  // namespace vemro::driver::commands
