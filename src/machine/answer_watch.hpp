#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>

#include "gcode/status_report.hpp"
#include "machine/sent_lines.hpp"

namespace vemro::machine {

// The watch on the answers the controller still owes. An answer may come
// minutes after its line while the planner is full of long moves, so no
// fixed time-out tells a lost one; but a controller that stands still
// (Idle or Alarm) with nothing sent and nothing answered for longer than
// kStillLimit has nothing left to do for the lines it has not answered: it
// will never answer them. A line that waits by design while the machine
// stands still gets its own time on top: a dwell its time, and a spindle or
// coolant start or a tool change kSpinUpWait, since a controller may hold
// their answer while it reports Idle (a spin-up delay, often 2 to 5 s for a
// VFD spindle; a tool change it carries out itself).
class AnswerWatch {
 public:
  static constexpr std::uint64_t kStillLimit = 2000;
  static constexpr std::uint64_t kSpinUpWait = 30000;

  // A status report in `state` at `now`. `traffic` counts the lines sent
  // and answered so far (LineSender::traffic): any change shows the
  // controller still at work. Gives how many of the lines in flight,
  // oldest first, are lost (all of them, or none).
  std::size_t report(std::uint64_t now, GrblState::Kind state, std::uint64_t traffic,
                     const std::deque<InFlightLine>& in_flight);

  // How long `line` may keep the controller standing still before its
  // answer: a dwell's time, kSpinUpWait for M3, M4, M6, M7 or M8 (both
  // added up on one line); none when it waits on something that has no
  // known end (a heater reaching its temperature).
  static std::optional<std::uint64_t> own_wait_ms(std::string_view line);

  // How long, at the latest report, the controller had stood still with
  // lines unanswered and nothing sent or answered; 0 when it had not.
  std::uint64_t still_ms(std::uint64_t now) const {
    return still_since_ && now > *still_since_ ? now - *still_since_ : 0;
  }

 private:
  std::optional<std::uint64_t> still_since_;
  std::uint64_t traffic_ = 0;
};

}  // namespace vemro::machine
