#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "profiles/probe_records.hpp"

// The tool length sensor: its settings' checks and the lines of one
// measurement, which the driver runs and whose contacts it reads itself.
namespace vemro::probe {

using profiles::ToolSetter;

// Every problem of the sensor's settings, in a fixed order; empty when usable.
std::vector<std::string> validate(const ToolSetter& setter);

// The nine lines of a measurement, travelling at the machine Z `travel`, at
// least 0.5 mm under `top`, the top of Z where the controller puts it
// (lowered to the sensor's own z_lift when that is lower), or the first
// problem of the settings.
std::expected<std::vector<std::string>, std::string> measure_gcode(const ToolSetter& setter, double travel, double top);

// The machine Z just under the homing switches at which tools travel between
// machine-coordinate moves: minus the homing pull-off ($27) when it is known,
// finite and larger than 0.5 mm, else -0.5.
double lift_height(std::optional<double> homing_pull_off);

}  // namespace vemro::probe
