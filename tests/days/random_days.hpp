#pragma once

// A user's day at the machine, drawn at random from a seed: jogs, moves,
// homing, unlocks, zeros, probing, pauses and resumes, jobs queued and
// started and aborted, STOPs, resets, console lines and macros, sent to
// the running hub with short random waits between them, on a simulated
// controller of one kind that the test serves on loopback. After each
// step what the hub answered is judged against what the controller itself
// did: a command answered 200 shows its effect (a pause holds, a resume
// moves on, a home homes, a zero moves the work zero here), the status
// shows the controller's state, position and spindle once it rests, a STOP
// and the recovery its kind needs leave the machine idle and ready to jog
// 1 mm, and nothing moves that no step asked to move. A refusal is always
// allowed. Shared by the short run among the tests and the long one among
// the benchmarks; nothing here asserts.

#include <cstdint>
#include <string>
#include <vector>

#include "system/soak_fixture.hpp"

namespace vemro::days {

using soak::ControllerKind;

struct DaySettings {
  ControllerKind kind = ControllerKind::Grbl;
  std::uint32_t seed = 1;
  int steps = 12;
  // Simulated time per real time of the served controller.
  double speed_factor = 30;
};

struct DayOutcome {
  // Each step as sent, with the hub's answer: what replays the day.
  std::vector<std::string> steps;
  // What went wrong, each in a sentence naming the step; empty when the
  // day held.
  std::vector<std::string> problems;
};

// Serves a fresh controller, starts a hub on it, makes it ready and runs
// the day drawn from the seed, ending with a STOP and its recovery.
DayOutcome run_day(const DaySettings& settings);

// The report of a day that went wrong: kind, seed, problems and steps.
std::string day_report(const DaySettings& settings, const DayOutcome& outcome);

}  // namespace vemro::days
