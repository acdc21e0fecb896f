#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "profiles/device_profile.hpp"

namespace vemro::hub {

// The name of a controller that the hub does not drive ("Mach3",
// "LinuxCNC"...); none for the eight it drives.
std::optional<std::string_view> undriven_controller_name(profiles::Firmware firmware);

// "Vemro does not drive this controller ({name}): export the G-code and run
// it from its own software", in the language of the moment.
std::string undriven_refusal(std::string_view controller);

}  // namespace vemro::hub
