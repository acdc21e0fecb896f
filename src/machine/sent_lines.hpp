#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "gcode/gcode_words.hpp"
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

// The modes that a line selects for the lines after it, among those that
// the driver's own lines set for themselves and give back: the units
// (inches for G20, millimetres for G21), the distance mode (incremental
// for G91, absolute for G90) and the feed mode (inverse time for G93, units
// per minute for G94), the last word of each on the line; none where the
// line selects none. A jog ("$J=") selects none: its words hold for the jog
// alone.
struct LineModes {
  std::optional<bool> inches;
  std::optional<bool> incremental;
  std::optional<bool> inverse_time;
  // The work system it selects, 1..6 for G54..G59: what a job that names
  // none runs in, and comes back to after a park.
  std::optional<std::uint8_t> work_system;

  // What `line` selects; what a line read into `words` selects.
  static LineModes of(std::string_view line);
  static LineModes of_words(std::span<const gcode::Word> words);
  // Whether it selects a mode that the driver's own lines change (not the
  // work system, which they leave alone).
  bool any() const { return inches.has_value() || incremental.has_value() || inverse_time.has_value(); }
  bool operator==(const LineModes&) const = default;
};

// The modes of the user's lines that the driver's own lines change: these
// select millimetres and feed per minute themselves (G21 G94), and give
// back inches (G20) and inverse time (G93) after them; those that move
// select their distance mode too (G90, G91), and give back the other one
// when they leave the controller in it. A stop's reset takes away all
// three: G20, G91 and G93 come back once the controller greets.
struct UserModes {
  bool inches = false;
  bool inverse_time = false;
  // The distance mode to give back (G91: true); none when nothing took it.
  std::optional<bool> incremental;

  // The line that gives them back after the driver's own lines ("G20",
  // "G91", "G20 G90 G93"...); none when nothing is to be given back.
  std::optional<std::string> put_back_line() const;
  bool operator==(const UserModes&) const = default;
};

// The two waiting entries around the driver's own lines in millimetres and
// feed per minute, which together give the controller back the inches, the
// inverse time and the distance mode it was in before them.
enum class UnitsStep : std::uint8_t {
  None = 0,
  // Once no line that selects units, a distance mode or a feed mode waits
  // for its answer, notes whether the controller is in inches, in inverse
  // time and in incremental distance; then it goes as "G21", "G94" or
  // "G21 G94" for the modes the line after it does not select itself, else
  // sends nothing.
  Check = 1,
  // "G20", "G93" or both (UserModes::put_back_line), sent only when the
  // check before it found them; with the distance mode the check found
  // when the lines before it leave the controller in the other one.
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
  // The units and feed mode the line selects for the lines after it. They
  // count once the controller accepts the line.
  LineModes modes{};
  // A homing line during which an alarm came: the homing has failed, and
  // the "ok" that follows only retires the line.
  bool homing_failed = false;
  // A jog line still in flight when a jog cancel went: the controller may
  // still hold it in its receive buffer, where the cancel does not reach,
  // and run it after the cancel; it is cancelled again once answered (see
  // LineSender::cancel_jogs_in_flight).
  bool cancelled = false;
  bool operator==(const InFlightLine&) const = default;
};

}  // namespace vemro::machine
