/*
 * Answers questions about a controller from its kind, its announced extensions and the machine
 * options, with functions that keep no state and depend on their arguments alone.
 */
#include "link/controller_facts.hpp"

#include <algorithm>
#include <limits>

namespace vemro::link::controller_facts {

std::uint32_t planner_blocks(std::optional<std::uint32_t> known, machine::ControllerKind kind) {
  if (!known) return kind == machine::ControllerKind::Grbl ? kPlannerFloor : 128;
  // The largest value stays as it is: adding one would wrap to 0, which the floor would then turn
  // into 16. A known 15 gives 16, and a known 127 gives 128.
  const std::uint32_t with_running = *known == std::numeric_limits<std::uint32_t>::max() ? *known : *known + 1;
  return std::max(with_running, kPlannerFloor);
}

bool sd_card(machine::ControllerKind kind, const machine::ExtensionFlags& capabilities) {
  switch (kind) {
    case machine::ControllerKind::FluidNc:
    case machine::ControllerKind::Smoothieware: return true;
    case machine::ControllerKind::GrblHal: return capabilities.sd;
    case machine::ControllerKind::Grbl:
    case machine::ControllerKind::Marlin:
    case machine::ControllerKind::Duet: return false;
  }
  return false;
}

bool job_tool_changes(const machine::MachineOptions& options, const machine::ExtensionFlags& capabilities) {
  return options.stop_on_m6 && !(options.tool_change_m6 && capabilities.tc);
}

}  // namespace vemro::link::controller_facts
