#pragma once

#include <string>
#include <string_view>

#include "profiles/number_ranges.hpp"

// The ranges of the numbers that commands carry, refused in the words of a
// machine command's invalid value.
namespace vemro::vue {

using profiles::kDuration;
using profiles::kFeed;
using profiles::kLength;
using profiles::kPathLength;
using profiles::kPosition;
using profiles::kSearch;
using profiles::kSpindleSpeed;
using profiles::NumberRange;
using profiles::Unit;

// "invalid value: feed must be from 0.001 to 100000 mm/min", in the
// language of the moment.
std::string out_of_range(std::string_view key, const NumberRange& range);

}  // namespace vemro::vue
