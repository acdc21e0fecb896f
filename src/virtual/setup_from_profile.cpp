#include "virtual/setup_from_profile.hpp"

#include <cmath>
#include <string>

#include <fmt/format.h>

#include "virtual/sd_card.hpp"
#include "virtual/setting_table.hpp"

namespace vemro::virt {

namespace {

// A profile value the simulation can use, else its default.
double usable(double value, double fallback) { return std::isfinite(value) && value > 0 ? value : fallback; }

}  // namespace

SimKind sim_kind_for(profiles::Firmware firmware) {
  switch (firmware) {
    case profiles::Firmware::fluid_nc: return SimKind::FluidNc;
    case profiles::Firmware::marlin: return SimKind::Marlin;
    case profiles::Firmware::smoothieware: return SimKind::Smoothieware;
    case profiles::Firmware::duet_rrf: return SimKind::Duet;
    default: return SimKind::Grbl;
  }
}

SimSetup setup_from_profile(const profiles::DeviceProfile& profile) {
  constexpr double kDefaultTravel[] = {300, 180, 45};
  Vec3 travel{};
  for (int axis = 0; axis < 3; ++axis) travel[axis] = usable(profile.work_area[axis], kDefaultTravel[axis]);
  bool grbl_hal = profile.firmware == profiles::Firmware::grbl_hal;

  SimSetup setup;
  setup.stock_top = -0.55 * travel[2];
  if (profile.tool_setter) {
    setup.tool_setter =
        ToolSetterDisc{profile.tool_setter->position[0], profile.tool_setter->position[1], -0.4 * travel[2], 15.0};
  }
  setup.atc_fitted = grbl_hal && profile.post.has_atc;
  setup.tool_change_ms = 3000.0;
  setup.atc_slots = 8;

  // GRBL's homing direction mask: machine zero at the front left means X
  // and Y home toward their negative ends. The simulated FluidNC homes by
  // the same mask and keeps homing_mpos at its default 0, as FluidNC's
  // example configurations do (mpos_mm 0): an axis homing towards negative
  // runs from 0 up to its travel, one homing towards positive (Z) from 0
  // down.
  unsigned corner = static_cast<unsigned>(profile.machine_zero);
  setup.settings = {
      {21, "1"},
      {22, "1"},
      {23, std::to_string(3u ^ corner)},
      {30, fmt::format("{:.0f}", usable(profile.s_max, 10000))},
  };
  for (uint32_t axis = 0; axis < 3; ++axis) {
    setup.settings.emplace_back(110 + axis, fixed3(usable(profile.max_rate[axis], 1000)));
    setup.settings.emplace_back(120 + axis, fixed3(usable(profile.acceleration[axis], 50)));
    setup.settings.emplace_back(130 + axis, fixed3(travel[axis]));
  }

  if (grbl_hal || profile.firmware == profiles::Firmware::fluid_nc) setup.sd_files = demo_sd_files();
  constexpr double kToolLengths[] = {0.0, 1.5, -2.0, 3.25};
  for (uint32_t tool = 1; tool <= 99; ++tool) setup.tool_lengths.emplace_back(tool, kToolLengths[(tool - 1) % 4]);
  setup.initial_carriage_offset = {-0.5 * travel[0], -0.5 * travel[1], -0.2 * travel[2]};
  // Smoothieware's planner queue holds 32 blocks.
  setup.planner_size = grbl_hal ? 35 : profile.firmware == profiles::Firmware::smoothieware ? 32 : 15;
  setup.grbl.grbl_hal = grbl_hal;
  // A Marlin board as a CNC user builds it from the shipped configuration:
  // spindle, coolant, workspace planes and a touch plate added, the
  // emergency parser left off as shipped, so that a STOP waits its turn
  // there as it would on most real boards.
  setup.marlin = MarlinBuild::cnc();
  return setup;
}

}  // namespace vemro::virt
