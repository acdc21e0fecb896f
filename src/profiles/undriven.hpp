#pragma once

#include <optional>
#include <string>

#include "profiles/device_profile.hpp"

namespace vemro::profiles {

// For a controller the hub does not drive (Mach3, LinuxCNC...): "Vemro does
// not drive this controller ({name}): export the G-code and run it from its
// own software", in the language of the moment. None for those it drives.
std::optional<std::string> undriven_refusal(Firmware firmware);

}  // namespace vemro::profiles
