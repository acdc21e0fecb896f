/*
 * Takes bytes from the line, answers status queries and drives simulated time. input acts on
 * real-time bytes at once and stores ordinary characters in rx, while run_for alternates
 * execute_lines with advance_motion. A hold or door byte received in motion only sets state and
 * substate; the braking happens later in advance_motion, and settle_hold completes it. The two
 * countdowns are shared as well: input zeroes ov_countdown to have the overrides shown in the next
 * status_report.
 */
#include "virtual/cnc_sim.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

#include <fmt/format.h>

// The side of the controller that faces the serial line and the clock:
// real-time bytes, the status report and the advance of simulated time.
namespace vemro::virt {

namespace {

void step_override(uint32_t& value, int change) {
  // Worked in int so that a step down cannot wrap the unsigned value. The result stays within 10
  // to 200: 195 plus 10 gives 200.
  int next = static_cast<int>(value) + change;
  value = static_cast<uint32_t>(std::clamp(next, 10, 200));
}

// Applies the override bytes 0x90-0x94 (feed) and 0x99-0x9D (spindle),
// whose offsets from the first byte of their row are the same.
void override_row(uint32_t& value, unsigned offset) {
  switch (offset) {
    case 0: value = 100; break;
    case 1: step_override(value, 10); break;
    case 2: step_override(value, -10); break;
    case 3: step_override(value, 1); break;
    case 4: step_override(value, -1); break;
    default: break;
  }
}

// What run_for compares to tell that nothing changes any more.
struct Snapshot {
  size_t rx_length;
  size_t planner_length;
  std::optional<Cycle> cycle;
  uint64_t lines_executed;
  CncState state;
  uint8_t substate;

  bool same_as(const Snapshot& other) const {
    if (rx_length != other.rx_length || planner_length != other.planner_length ||
        lines_executed != other.lines_executed || state != other.state || cycle != other.cycle) {
      return false;
    }
    // Outside Hold and Door the substate is a leftover that means nothing, so a difference there
    // must not count as progress.
    bool sub_matters = state == CncState::Hold || state == CncState::Door;
    return !sub_matters || substate == other.substate;
  }
};

}  // namespace

// Cuts the jog where it stands; other blocks keep their places.
void CncSim::cancel_jog() {
  // Must come first: it reads the front block and block_travelled, which the next lines discard.
  record_front_partial();
  cnc::drop_jog_blocks(planner);
  block_travelled = 0;
  speed = 0;
  // Later moves start from planned_end, so it has to come back from the jog's target to where the
  // machine stopped.
  planned_end = position;
  state = CncState::Idle;
}

void CncSim::input(std::string_view bytes) {
  for (char c : bytes) {
    auto byte = static_cast<unsigned char>(c);
    switch (byte) {
      case 0x18: soft_reset(); break;
      case '!':
        if (state == CncState::Run) {
          state = CncState::Hold;
          // Substate 0 lets advance_motion brake first. From Idle there is nothing to brake, so
          // the hold starts out settled with 1.
          substate = 0;
        } else if (state == CncState::Idle) {
          state = CncState::Hold;
          substate = 1;
        } else if (state == CncState::Jog) {
          cancel_jog();
        }
        break;
      case '~':
        if (state == CncState::Hold && substate != 0) {
          spindle_stopped = false;
          state = planner.empty() ? CncState::Idle : CncState::Run;
          write_resume_message();
        } else if (state == CncState::Hold) {
          // The machine is still slowing down: the request is kept, and settle_hold resumes once
          // it has stopped.
          resume_pending = true;
        } else if (state == CncState::Door && substate == 0) {
          substate = 3;
          // advance_motion counts this down and only then returns to Run, or to Idle with an empty
          // queue.
          door_restore_ms = 4000.0;
        }
        break;
      case '?': write_line(status_report()); break;
      case 0x84:
        door_open = true;
        if (state == CncState::Idle || state == CncState::Door || (state == CncState::Hold && substate != 0)) {
          state = CncState::Door;
          substate = 1;
          door_restore_ms.reset();
        } else if (state == CncState::Run || state == CncState::Jog || state == CncState::Hold) {
          // Still in motion: 2 allows the braking, after which settle_hold turns it into 1 while
          // the door is open.
          state = CncState::Door;
          substate = 2;
        } else if (state == CncState::Home) {
          raise_alarm(GrblAlarm::HomingDoorOpen, false);
        }
        break;
      case 0x85:
        if (state == CncState::Jog) {
          cancel_jog();
        }
        break;
      case 0x90:
      case 0x91:
      case 0x92:
      case 0x93:
      case 0x94:
        override_row(feed_override, byte - 0x90);
        ov_countdown = 0;
        break;
      case 0x95:
      case 0x96:
      case 0x97:
        rapid_override = byte == 0x95 ? 100 : byte == 0x96 ? 50 : 25;
        ov_countdown = 0;
        break;
      case 0x99:
      case 0x9A:
      case 0x9B:
      case 0x9C:
      case 0x9D:
        override_row(spindle_override, byte - 0x99);
        ov_countdown = 0;
        break;
      case 0x9E:
        // The spindle stop works only in a hold, and only a spindle that is switched on can be
        // stopped. The same byte starts it again.
        if (state == CncState::Hold) {
          if (spindle_stopped) {
            spindle_stopped = false;
          } else if (spindle_dir != 0) {
            spindle_stopped = true;
          }
          ov_countdown = 0;
        }
        break;
      case 0xA0:
      case 0xA1:
        if (state == CncState::Idle || state == CncState::Run || state == CncState::Hold) {
          if (byte == 0xA0) {
            flood = !flood;
          } else {
            mist = !mist;
          }
          ov_countdown = 0;
        }
        break;
      default:
        // Characters beyond the limit are dropped without an answer, and unknown bytes from 0x80
        // up never reach the text.
        if (byte < 0x80 && rx.size() < kReceiveLimit) rx.append(c);
        break;
    }
  }
}

// Not a plain reading: each call moves the two countdowns that decide which optional fields
// appear.
std::string CncSim::status_report() {
  double factor = report_unit_factor();
  uint32_t mask = settings.mask(10);
  Vec3 offset = work_offset();

  std::string out = "<";
  out += state_text();
  out += '|';
  if (mask & 1) {
    out += "MPos:";
    out += triple_text(position, factor);
  } else {
    out += "WPos:";
    out += triple_text(position - offset, factor);
  }
  if (mask & 2) {
    size_t blocks = std::max<size_t>(setup.planner_size, 1);
    // Compared before subtracting because both are unsigned. The queue can be longer than the
    // reported size, as one arc may add thousands of blocks.
    size_t free_blocks = blocks > planner.size() ? blocks - planner.size() : 0;
    size_t free_bytes = kReceiveBufferSize > rx.size() ? kReceiveBufferSize - rx.size() : 0;
    fmt::format_to(std::back_inserter(out), "|Bf:{},{}", free_blocks, free_bytes);
  }
  if (!planner.empty() && planner.front().has_line_number) {
    fmt::format_to(std::back_inserter(out), "|Ln:{}", planner.front().line_number);
  }
  // Speed is kept in mm per second, so 10 shows as 600, or as 24 when reporting in inches.
  double shown_feed = planner.empty() ? 0.0 : speed * 60.0 / factor;
  double rpm = spindle_speed();
  fmt::format_to(std::back_inserter(out), "|FS:{:.0f},{:.0f}", shown_feed, rpm);
  if (auto progress = sd_progress()) {
    fmt::format_to(std::back_inserter(out), "|SD:{:.1f},{}", progress->percent, progress->name);
  }

  std::string pins;
  const char axis_letters[] = {'X', 'Y', 'Z'};
  for (int axis = 0; axis < 3; ++axis) {
    if (limit_switch(axis) != 0) pins += axis_letters[axis];
  }
  if (probe_touching()) pins += 'P';
  if (door_open) pins += 'D';
  if (!pins.empty()) {
    out += "|Pn:";
    out += pins;
  }

  // Shown, then left out of ten reports, so the offset appears in every eleventh unless something
  // zeroes the countdown.
  if (wco_countdown == 0) {
    wco_countdown = 10;
    out += "|WCO:";
    out += triple_text(offset, factor);
  } else {
    --wco_countdown;
  }

  if (ov_countdown == 0) {
    ov_countdown = 10;
    fmt::format_to(std::back_inserter(out), "|Ov:{},{},{}", feed_override, rapid_override, spindle_override);
    std::string accessories;
    if (rpm > 0) accessories += spindle_dir == 2 ? 'C' : 'S';
    // With the door stop settled or restoring, coolant counts as off here although its flags are
    // kept for the resume.
    bool door_stopped = state == CncState::Door && substate <= 1;
    if (!door_stopped) {
      if (flood) accessories += 'F';
      if (mist) accessories += 'M';
    }
    if (!accessories.empty()) {
      out += "|A:";
      out += accessories;
    }
  } else {
    --ov_countdown;
  }
  out += ">";
  return out;
}

// Time until something changes by itself: 0 when there is work now, infinity when nothing is
// pending, otherwise the shortest timer. A dwell with 300 ms left and a door restore of 4000 give
// 300.
double CncSim::quiet_ms() const {
  if (!output.empty() || !rx.empty() || !planner.empty() || sd_job || speed != 0) return 0;
  double quiet = std::numeric_limits<double>::infinity();
  if (door_restore_ms) quiet = std::min(quiet, *door_restore_ms);
  if (cycle) {
    // Homing and probing have no timer to wait for; they count as work.
    if (cycle->kind != Cycle::Kind::Dwell && cycle->kind != Cycle::Kind::ToolChange) return 0;
    quiet = std::min(quiet, cycle->ms_left);
  }
  return std::max(quiet, 0.0);
}

void CncSim::run_for(double ms) {
  // At rest the controller stays as it is however long it waits: an idle
  // machine at a thousand times real time costs no slices.
  if (std::isinf(quiet_ms())) return;
  // NaN takes the unlimited path below, together with infinity.
  if (!std::isnan(ms) && !std::isinf(ms)) {
    double remaining = std::max(ms, 0.0);
    while (remaining > 1e-9) {
      execute_lines();
      // Short slices let waiting lines run soon after blocks finish: 12 ms is run as 5, 5 and 2,
      // with execute_lines before each and once more at the end.
      double slice = std::min(remaining, 5.0);
      advance_motion(slice);
      remaining -= slice;
    }
    execute_lines();
    return;
  }

  auto snapshot = [this] { return Snapshot{rx.size(), planner.size(), cycle, lines_executed, state, substate}; };
  Snapshot before = snapshot();
  // Unlimited time runs until a whole pass changes nothing. The cap ends the loop for a program
  // that never settles.
  for (int pass = 0; pass < 100000; ++pass) {
    execute_lines();
    advance_motion(std::numeric_limits<double>::infinity());
    execute_lines();
    Snapshot after = snapshot();
    if (after.same_as(before)) return;
    before = after;
  }
}

}  // namespace vemro::virt
