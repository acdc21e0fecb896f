#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "profiles/keep_out_zone.hpp"

namespace vemro::preflight {

// One entry of a job's tool table.
struct ToolDiameter {
  uint32_t number = 0;
  double diameter = 0.0;  // mm; entries that are not positive and finite are ignored
  bool operator==(const ToolDiameter&) const = default;
};

// The job data that comes with a job command. A default request (generated
// lines) has none of it.
struct JobCheckRequest {
  // Work Z of the top of the stock; replaces the snapshot's when finite.
  std::optional<double> material_top;
  // Tool diameter for the keep-out checks when the job's tools give none.
  std::optional<double> zone_tool_diameter;
  std::vector<ToolDiameter> tools;
  // G-code already executed before this job (a resumed job's first part),
  // simulated first so that the material it cut counts as removed.
  std::optional<std::string> executed;
  // Replaces the snapshot's project zones for this check.
  std::optional<std::vector<profiles::KeepOutZone>> project_zones;
};

}  // namespace vemro::preflight
