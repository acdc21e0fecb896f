#pragma once

#include <cstdint>

#include "gcode/status_report.hpp"
#include "machine/bridge.hpp"

namespace vemro::machine {

// What a controller does with a line that reaches it in a given state.
enum class LineReading : std::uint8_t {
  Now = 0,          // reads it at once (and runs it, or answers it with its own error)
  Later = 1,        // keeps it unread and runs it once the state is over
  MovesLater = 2,   // reads it at once, but a line that moves or unlocks waits for the state's end
  Never = 3,        // reads no line until a reset, which forgets what it kept
};

// The one model of each kind of controller the hub drives, read wherever
// the driver decides whether a line may go. `state` is the state the gates
// see (Home while a homing of ours is under way, Hold while a feed hold is
// on its way).
//
// GRBL and its kin read no line while they hold (a feed hold, a door),
// during a homing search, or asleep: the first three keep the line and run
// it at the resume or once the search is over, sleep keeps it until the
// reset that forgets it. The boards behind a translator (Marlin,
// Smoothieware, Duet) read a line in every state; their homing and their
// holds keep only what moves the machine or unlocks it, but for Marlin's
// hold, which is its translator keeping every line back.
LineReading line_reading(FirmwareFamily family, GrblState state);

}  // namespace vemro::machine
