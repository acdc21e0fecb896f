#pragma once

#include <nlohmann/json_fwd.hpp>

#include "probe/calibration.hpp"
#include "probe/grid_session.hpp"
#include "probe/position_check_run.hpp"
#include "probe/probe_session.hpp"

// The JSON of the station's sessions, which are both the answers of their
// commands and keys of the machine's state. Keys sorted; numbers that are
// not finite written null.
namespace vemro::station {

// {"phase", "axes", "done", "running", "next", "origin", "message"}.
nlohmann::json probe_json(const probe::ProbeSession& session);
// {"phase", "spec", "total", "done", "current", "points", "contacts",
// "message", "map"}.
nlohmann::json grid_json(const probe::GridSession& session);
// {"phase", "goal", "axes", "done", "message", "reference", "report"}.
nlohmann::json position_json(const probe::PositionCheck& check);
// {"scale", "tool_diameter", "squareness_deg", "squareness_per_100",
// "depth_error", "steps_per_mm", "writes", "findings"}.
nlohmann::json calibration_json(const calibration::CalibrationReport& report);

}  // namespace vemro::station
