#pragma once

#include <expected>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "protocol/machine_command.hpp"
#include "records/interrupted_job.hpp"

namespace vemro::station {

// The resume of an interrupted job from the client's chosen line:
// {"line", "position", "remaining", "warnings", "job"}, where "job" is the
// start request that the client sends back with start_job ("resume":
// true). Refused when the safe height is less than 1 mm above the job's
// stock, or when the plan cannot be made.
std::expected<nlohmann::json, std::string> resume_answer(const InterruptedJob& job,
                                                         const vue::cmd::ResumePlan& request);

}  // namespace vemro::station
