#pragma once

#include <optional>

#include "checks/job_check_request.hpp"
#include "protocol/command_station.hpp"
#include "protocol/machine_command.hpp"

// What the dispatcher works out of a start_job request before the station
// starts the job.
namespace vemro::vue {

// The journal's view of the job: nothing for a frame or a dry run; the
// request's tools for a job, resumed or not; and for a job that is not
// resumed its estimate, divided by a simulated machine's `speed` when that
// is finite and above 0, and kept only when the result is finite and
// above 0.
JobTiming job_timing(const StartJobRequest& request, std::optional<double> speed);

// The inputs of the job's checks that the request carries: material top,
// zone tool diameter, tool diameters, the part already executed and the
// project's zones.
preflight::JobCheckRequest job_checks(const StartJobRequest& request);

}  // namespace vemro::vue
