#pragma once

#include <cstdint>
#include <optional>

#include "gcode/status_report.hpp"
#include "machine/sent_lines.hpp"

namespace vemro::machine {

// After a feed hold the machine stands still once a report shows the hold
// complete (Hold:0, or Door:1 for a door), or Idle: a controller reset then
// empties the controller's buffer without losing the position.
bool stands_still_after_hold(GrblState state);

// The controlled stop of a motion that no job owns (a probing move, or the
// return of a probing run, that a cancel ends): the owner sends a feed hold
// when it begins, then resets the controller once a report shows the machine
// still, or when the wait for that is over.
class MotionStop {
 public:
  bool active() const { return since_.has_value(); }
  // The feed hold went at `now`; `modes`: the controller was in inches or
  // inverse time, which the reset takes away.
  void begin(std::uint64_t now, UserModes modes) {
    since_ = now;
    modes_ = modes;
  }
  // Whether the reset is due now: after a report showing `state`, or at the
  // tick of `now` once `wait_ms` have gone by.
  bool due_after_report(GrblState state) const { return active() && stands_still_after_hold(state); }
  bool overdue(std::uint64_t now, std::uint64_t wait_ms) const {
    return active() && now > *since_ && now - *since_ > wait_ms;
  }
  // The reset went (or another one did): the modes the controller must be
  // put back in once it greets.
  UserModes end() {
    const UserModes modes = active() ? modes_ : UserModes{};
    since_.reset();
    modes_ = {};
    return modes;
  }

 private:
  std::optional<std::uint64_t> since_;
  UserModes modes_;
};

}  // namespace vemro::machine
