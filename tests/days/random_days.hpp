#pragma once

// A user's day at the machine, drawn at random from a seed: jogs, moves,
// homing, unlocks, zeros, probing, jobs of some seconds (some with a tool
// change, some with a keep-out zone of their own) queued, started, paused,
// resumed, aborted and stopped while they run, resets, console lines and
// macros, sent to the running hub with short random waits between them by
// two paired devices, on a simulated controller of one kind that the test
// serves on loopback; every other day the machine has a keep-out zone in
// its profile. What a step does leans on what the job is doing: while one
// runs the day mostly pauses and watches it, at a tool change it jogs,
// zeros, probes and resumes.
//
// After each step what the hub answered is judged against what the
// controller itself did: a command answered 200 shows its effect (a pause
// holds or parks the job, a resume moves it on, a home sends the carriage
// to its switches, a go_to ends at the numbers asked in the frame asked, a
// zero moves the work zero here), a job that finishes ends its last cut
// where its program ends, in the work system it started in, as the
// controller's own offsets of then place it (whatever zeros, systems, G92
// shifts and resets the day made), a STOP is answered 200 and the
// controller stands still within 0.5 s of its own time from the STOP's
// request, a zero, probe, G92, G10 or tool length in a pause's park is
// refused, a console line or macro answered 200 in a hold is a fault where
// the controller reads no line there, the other device is held to the
// owner rule while a job runs, the status shows the controller's state,
// position and spindle once it rests, a STOP and the recovery its kind
// needs leave the machine idle and ready to jog 1 mm, nothing moves that
// no step asked to move, and the carriage never leaves its travel nor
// comes into a keep-out zone (the machine's clamp, a job's vice), which
// the simulated controller watches at every step of its own time. Some
// days choose another work system (G55 to G59) before a start, or type one
// in a park. A refusal is allowed, but for a STOP; one the day's own model
// did not expect is named in its report, and the long run fails a kind
// whose days reach too little (its floors). Shared by the short run among
// the tests and the long one among the benchmarks; nothing here asserts.

#include <cstdint>
#include <map>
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
  // The refusals that the day's own model did not expect, each with its
  // step: a hub that refuses what it should do.
  std::vector<std::string> unexpected_refusals;
  // How often the day came to what it means to reach ("pause of a running
  // job answered 200", …): what a long run tells of its own reach.
  std::map<std::string, int> reached;
};

// Serves a fresh controller, starts a hub on it, makes it ready and runs
// the day drawn from the seed, ending with a STOP and its recovery.
DayOutcome run_day(const DaySettings& settings);

// The report of a day that went wrong: kind, seed, problems and steps.
std::string day_report(const DaySettings& settings, const DayOutcome& outcome);

}  // namespace vemro::days
