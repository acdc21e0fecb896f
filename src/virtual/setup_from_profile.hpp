#pragma once

#include <cstdint>

#include "profiles/device_profile.hpp"
#include "virtual/sim_setup.hpp"

namespace vemro::virt {

// Which simulator a profile gets.
enum class SimKind : uint8_t { Grbl = 0, FluidNc = 1, Marlin = 2, Smoothieware = 3, Duet = 4 };

SimKind sim_kind_for(profiles::Firmware firmware);

// The simulated machine of a profile: its travel (300 x 180 x 45 mm where
// the profile's is unusable), rates, accelerations, spindle maximum and
// homing corner as GRBL settings with homing and hard limits on; the stock
// surface at 55 % of the Z travel down and a tool setter where the profile
// has one; for grblHAL a 35-block planner, the profile's tool changer and
// the demonstration SD files (also for FluidNC); a Marlin board of the CNC
// build (MarlinBuild::cnc), without the emergency parser.
SimSetup setup_from_profile(const profiles::DeviceProfile& profile);

}  // namespace vemro::virt
