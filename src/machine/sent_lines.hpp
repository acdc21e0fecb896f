#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "machine/job_control.hpp"

namespace vemro::machine {

// What a line that the driver sends is for; it decides what the answer to
// the line does and whether the line is echoed.
enum class LineKind : std::uint8_t {
  JobLine = 0,
  Command = 1,  // a user command or an accessory line
  Query = 2,
  Marker = 3,  // a "G4 P0" that tells when the machine has stopped moving
  PauseAction = 4,
  BoardFileStart = 5,
};

// The two waiting entries around the driver's own lines in millimetres,
// which together give the controller back the inches it was in before them.
enum class UnitsStep : std::uint8_t {
  None = 0,
  // Once no line that selects units waits for its answer, notes whether
  // the controller is in inches; then it goes as "G21" when it is and the
  // line after it selects no units, else sends nothing.
  Check = 1,
  // "G20", sent only when the check before it found inches.
  PutBack = 2,
};

// A line waiting to be sent.
struct PendingCommand {
  std::string text;
  LineKind kind = LineKind::Command;
  std::optional<JobMarker> marker;  // Marker lines
  UnitsStep units = UnitsStep::None;
  // Who queued it and waits until it has gone (see LineSender::set_ticket);
  // 0 for no one.
  std::uint64_t ticket = 0;
  bool operator==(const PendingCommand&) const = default;
};

// A line sent and not yet answered by "ok" or "error:".
struct InFlightLine {
  std::string text;
  LineKind kind = LineKind::Command;
  bool is_job = false;
  std::uint32_t source_line = 0;    // 1-based program line of a job line
  std::size_t bytes = 0;            // room taken in the controller: length + line feed
  std::optional<JobMarker> marker;  // Marker lines
  // The units the line selects for the lines after it (inches for G20,
  // millimetres for G21, the last one of the line); none when it selects
  // none. They count once the controller accepts the line.
  std::optional<bool> inches = std::nullopt;
  // A homing line during which an alarm came: the homing has failed, and
  // the "ok" that follows only retires the line.
  bool homing_failed = false;
  // A jog line still in flight when a jog cancel went: the controller may
  // still hold it in its receive buffer, where the cancel does not reach,
  // and run it after the cancel; it is cancelled again once answered (see
  // LineSender::cancel_jogs_in_flight).
  bool cancelled = false;
  // The call whose cancel waits for it (0: none).
  std::uint64_t cancel_ticket = 0;
  bool operator==(const InFlightLine&) const = default;
};

}  // namespace vemro::machine
