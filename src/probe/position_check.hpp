#pragma once

#include <array>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "probe/touch_block.hpp"
#include "profiles/station_payloads.hpp"

// The check for lost steps: the touch block probed once for a reference,
// probed again later from the same start point, and the two compared axis
// by axis. Pure computations; texts in the language of the moment.
namespace vemro::position_check {

using profiles::PositionReference;

// The threshold used when none is given, or not a positive number (mm).
inline constexpr double kDefaultThreshold = 0.1;

struct DeviationReport {
  // Per axis X, Y, Z the check minus the reference, for an axis in both.
  std::array<std::optional<double>, 3> deviation;
  std::string message;
  std::vector<std::string> advice;
  double worst = 0;  // the largest absolute deviation
  double threshold = kDefaultThreshold;
  bool lost = false;  // some axis beyond the threshold
  bool operator==(const DeviationReport&) const = default;
};

// Compares a check with its reference.
DeviationReport compare(const PositionReference& reference, const PositionReference& measured, double threshold);

// The block plan of a measurement: G54, no origin shift, no work offset
// written; the run ends back at the start height.
std::expected<probe::ProbePlan, std::string> measure_plan(const probe::ProbeBlock& block,
                                                          std::span<const probe::Axis> axes, double tool_diameter,
                                                          const probe::Xyz& start);

// The measurement again from the reference's start point, which the tool
// first goes back to in machine coordinates, travelling at `lift` or higher.
std::expected<probe::ProbePlan, std::string> check_plan(const PositionReference& reference, double lift);

// The reference a finished measurement gives.
PositionReference from_results(const probe::ProbePlan& plan, const probe::ProbeOutcome& outcome);

}  // namespace vemro::position_check
