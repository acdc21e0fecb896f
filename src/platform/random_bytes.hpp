#pragma once

#include <cstdint>
#include <span>

#include "platform/io_error.hpp"

namespace vemro::platform {

// Fills `out` from the system's random generator (suitable for secrets).
IoResult<void> random_bytes(std::span<std::uint8_t> out);

}  // namespace vemro::platform
