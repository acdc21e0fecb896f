// The simulated Duet board's object model, built afresh for each "rr_model"
// request from the board's record and the core.

#include <cmath>

#include "virtual/duet_sim.hpp"

namespace vemro::virt {

namespace {

json::Value float_or_null(double value) { return std::isfinite(value) ? json::Value(value) : json::Value(nullptr); }

json::Value times_left(json::Value file) {
  return json::Value{{"file", std::move(file)}, {"filament", nullptr}, {"slicer", nullptr}};
}

}  // namespace

json::Value DuetSim::object_model(const CncSim& core, std::string_view key) const {
  if (key == "state") {
    std::string_view status;
    if (halted) {
      status = "halted";
    } else if (!job_path) {
      status = (!pending && core_at_rest(core) && queue.empty()) ? "idle" : "busy";
    } else {
      status = paused ? "paused" : pausing ? "pausing" : "processing";
    }
    json::Value box = nullptr;
    if (message_box) {
      box = json::Value{
          {"mode", message_box->mode}, {"title", message_box->title},           {"message", message_box->message},
          {"seq", message_box->seq},   {"cancelButton", message_box->mode > 2}, {"timeout", 0}};
    }
    return json::Value{
        {"status", status}, {"upTime", float_or_null(std::floor(up_time_ms / 1000))}, {"messageBox", box}};
  }
  if (key == "move") {
    json::Value axes = json::Value::array();
    for (std::size_t axis = 0; axis < 3; ++axis) {
      // The board has no G92 shift or tool length of its own: here they
      // move the work coordinates as part of every workplace's offset.
      const double shift = core.g92[axis] + (axis == 2 ? core.tlo : 0.0);
      // The end of the last move queued, not where the tool is.
      const double user = core.planned_end[axis] - core.wcs_offsets[core.wcs][axis] - shift;
      json::Value offsets = json::Value::array();
      for (const Vec3& system : core.wcs_offsets) offsets.push_back(float_or_null(system[axis] + shift));
      for (int i = 0; i < 3; ++i) offsets.push_back(0.0);
      axes.push_back({{"letter", std::string(1, static_cast<char>('X' + axis))},
                      {"machinePosition", float_or_null(core.position[axis])},
                      {"userPosition", float_or_null(user)},
                      {"homed", core.homed[axis]},
                      {"workplaceOffsets", offsets}});
    }
    return json::Value{{"axes", axes},
                       {"workplaceNumber", core.wcs},
                       {"speedFactor", static_cast<double>(speed_factor_percent) / 100}};
  }
  if (key == "job") {
    json::Value job{{"lastFileName",
                     last_file_name && !last_file_name->empty() ? json::Value(*last_file_name) : json::Value(nullptr)}};
    if (!job_path) {
      job["file"] = nullptr;
      job["filePosition"] = 0;
      job["duration"] = 0.0;
      job["timesLeft"] = times_left(nullptr);
      return job;
    }
    const auto simulated = simulated_times.find(*job_path);
    std::uint64_t position = job_next_line < job_lines.size() ? job_lines[job_next_line].offset : job_size;
    // The board reads its file ahead of the move being made, by the moves
    // its queue holds; paused, it has rewound the file to the first move
    // not made, which runs again once resumed. The core here keeps its
    // held moves and goes on with them, but the position told is the same.
    if (paused && !core.planner.empty() && core.planner.front().has_line_number) {
      const std::size_t line = core.planner.front().line_number;
      if (line >= 1 && line <= job_lines.size()) position = job_lines[line - 1].offset;
    }
    const double duration = job_ms / 1000;
    job["file"] = json::Value{
        {"fileName", *job_path},
        {"size", job_size},
        {"simulatedTime",
         simulated == simulated_times.end() ? json::Value(nullptr) : float_or_null(std::round(simulated->second))}};
    job["filePosition"] = position;
    job["duration"] = float_or_null(duration);
    job["timesLeft"] = times_left(position == 0 ? json::Value(nullptr)
                                                : float_or_null(static_cast<double>(job_size - position) * duration /
                                                                static_cast<double>(position)));
    return job;
  }
  if (key == "spindles") {
    const double speed = core.spindle_speed();
    const std::string_view state = speed > 0 && core.spindle_dir == 1   ? "forward"
                                   : speed > 0 && core.spindle_dir == 2 ? "reverse"
                                                                        : "stopped";
    return json::Value::array(
        {json::Value{{"current", float_or_null(speed)}, {"active", float_or_null(speed)}, {"state", state}}});
  }
  if (key == "boards") {
    return json::Value::array({json::Value{{"firmwareName", "RepRapFirmware"},
                                           {"firmwareVersion", kFirmwareVersion},
                                           {"name", "Duet 3 MB6HC (virtuelle)"},
                                           {"shortName", "MB6HC"}}});
  }
  if (key == "seqs") return json::Value{{"reply", reply_seq}};
  return nullptr;
}

}  // namespace vemro::virt
