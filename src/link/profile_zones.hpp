#pragma once

#include <span>
#include <string>
#include <vector>

#include "profiles/keep_out_zone.hpp"

namespace vemro::link {

// The machine's keep-out zones as the driver gets them from a profile:
// normalised, and a console line for each zone left out for its unusable
// shape, which protects nothing while its owner believes it does.
struct ProfileZones {
  std::vector<profiles::KeepOutZone> zones;
  std::vector<std::string> warnings;  // in the language of the moment
};
ProfileZones profile_zones(std::span<const profiles::KeepOutZone> zones);

}  // namespace vemro::link
