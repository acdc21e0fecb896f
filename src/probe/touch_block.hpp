#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "profiles/probe_records.hpp"
#include "profiles/station_payloads.hpp"

// Probing with a touch block: the plan of G-code steps that touch the
// block's faces, the work zero computed from the contacts, and the advice
// for the controller's probing alarms. Pure computations; every text is made
// in the language of the moment.
namespace vemro::probe {

using profiles::Axis;
using profiles::ProbeBlock;

// X, Y, Z in millimetres.
using Xyz = std::array<double, 3>;

// The machine position of one probe report of the controller.
using ProbeContact = Xyz;

// One axis probed: a short program whose G38 lines each wait for a contact.
struct ProbeStep {
  std::vector<std::string> lines;
  Axis axis = Axis::z;
  bool operator==(const ProbeStep&) const = default;
};

struct ProbePlan {
  std::vector<ProbeStep> steps;  // Z first, then X, then Y
  ProbeBlock block;
  double tool_diameter = 0;              // 0 or less: none given
  Xyz start{};                           // machine position of the tool when planned
  std::array<double, 2> origin_shift{};  // added to the X and Y results
  bool measure_only = false;             // the results write no work offset
  unsigned work_system = 1;              // 1 = G54 ... 6 = G59, the P of "G10 L2"
  // The first step goes back to the start point itself (return_gcode), so
  // the run may begin anywhere; otherwise it begins at the start point.
  bool returns_to_start = false;
  bool operator==(const ProbePlan&) const = default;
};

struct ProbeOutcome {
  // Per axis X, Y, Z the work zero found, in machine coordinates.
  std::array<std::optional<double>, 3> values;
  // The lines that close the run: the work offset write unless the plan
  // only measures, then the return to the start height.
  std::vector<std::string> closing_lines;
  bool operator==(const ProbeOutcome&) const = default;
};

// Every problem of the block's settings, in a fixed order; empty when usable.
std::vector<std::string> validate(const ProbeBlock& block);

// The plan that probes `axes` (order and repeats do not matter) from the
// machine position `start`, or the first reason it cannot be made.
// `coordinate_system` is 1 (G54) to 6 (G59).
std::expected<ProbePlan, std::string> cycle_gcode(const ProbeBlock& block, std::span<const Axis> axes,
                                                  double tool_diameter, const Xyz& start,
                                                  const std::array<double, 2>& origin_shift,
                                                  unsigned coordinate_system);

// The work zero and closing lines from the contacts of a finished run: two
// per step in step order, the fast one then the precise one.
std::expected<ProbeOutcome, std::string> results(const ProbePlan& plan, std::span<const ProbeContact> contacts);

// The plan with a return to its start point ahead of its first step, all in
// machine coordinates: up to the higher of `lift` and the start Z, over the
// start X and Y, down to the start Z.
ProbePlan return_gcode(ProbePlan plan, double lift);

// What to do after the controller's probing alarm 4 or 5; none for others.
std::optional<std::string> alarm_advice(std::uint8_t alarm);

// "X", "Y" or "Z".
char axis_letter(Axis axis);

}  // namespace vemro::probe
