#pragma once

#include <cstdint>
#include <optional>

#include "gcode/controller_kind.hpp"
#include "gcode/extensions.hpp"
#include "machine/machine_options.hpp"

// Facts about the controller that the link's operations derive from what
// the driver heard. The controller's settings are read through
// machine::GrblSettings: trimmed, as decimal numbers, a missing or
// unreadable value counting as absent.
namespace vemro::link::controller_facts {

// The smallest planner a job record gives a controller.
inline constexpr std::uint32_t kPlannerFloor = 16;

// The planner's size in blocks. `known` is the larger of the "[OPT:" block
// count and the largest free count a status report showed: a report shows
// the planner's free blocks, so the planner holds one more (the one that
// runs). Without either, a GRBL controller has 16 and other kinds 128.
std::uint32_t planner_blocks(std::optional<std::uint32_t> known, machine::ControllerKind kind);

// Whether the controller can list and run the files of its card: FluidNC and
// Smoothieware always, grblHAL when it announced "SD".
bool sd_card(machine::ControllerKind kind, const machine::ExtensionFlags& capabilities);

// Whether a job pauses at its M6 tool changes: as the options say, unless
// the profile leaves tool changes to a controller that announced it does
// them itself ("TC" or "ATC").
bool job_tool_changes(const machine::MachineOptions& options, const machine::ExtensionFlags& capabilities);

}  // namespace vemro::link::controller_facts
