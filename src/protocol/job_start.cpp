#include "protocol/job_start.hpp"

#include <cmath>

namespace vemro::vue {

JobTiming job_timing(const StartJobRequest& request, std::optional<double> speed) {
  JobTiming timing;
  if (request.kind != JobKind::job) return timing;
  // A resumed job names its tools too, with the cut that remains after the
  // resume point: otherwise that cut never reaches the tools' wear.
  for (const JobToolEntry& tool : request.tools) {
    timing.tools.push_back({tool.number, tool.name, tool.cut_time, tool.cut_length});
  }
  if (request.resume) return timing;
  if (request.estimate) {
    double estimate = *request.estimate;
    if (speed && std::isfinite(*speed) && *speed > 0) estimate /= *speed;
    if (std::isfinite(estimate) && estimate > 0) timing.estimate_s = estimate;
  }
  return timing;
}

preflight::JobCheckRequest job_checks(const StartJobRequest& request) {
  preflight::JobCheckRequest checks;
  checks.material_top = request.material_top;
  checks.zone_tool_diameter = request.zone_tool_diameter;
  for (const JobToolEntry& tool : request.tools) checks.tools.push_back({tool.number, tool.diameter});
  checks.executed = request.executed;
  checks.project_zones = request.project_zones;
  return checks;
}

}  // namespace vemro::vue
