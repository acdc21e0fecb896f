#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "profiles/device_profile.hpp"

// The ranges of a machine profile's numbers, for a profile that a client
// sends: what no machine can have (a travel of 0 mm, a negative spindle
// speed, a feed of 1e300) is refused before the profile is saved or the
// machine reconnected with it. Every profile that the hub makes itself (a
// firmware's defaults, the catalogue's machines) lies within them.
namespace vemro::profiles {

// The first number of a touch block, named under `record` ("probe.search"),
// that lies outside its range, told as range_text() tells it; none when
// they all hold. The numbers that the block's own checks bound (its
// probing feeds and back-off), and the low values they refuse (a search of
// 0 on an axis it does not probe is the Z plate's), are left to them: they
// tell what is wrong in the words of probing.
std::optional<std::string> block_out_of_range(const ProbeBlock& block, std::string_view record);

// The same for every number of a profile, keys named as in its JSON.
std::optional<std::string> profile_out_of_range(const DeviceProfile& profile);

}  // namespace vemro::profiles
