#pragma once

#include <array>

namespace vemro::machine {

// X, Y and Z of a position or an offset, in millimetres.
using Axes = std::array<double, 3>;

}  // namespace vemro::machine
