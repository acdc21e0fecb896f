#pragma once

// Included only by .cpp files of this folder.

#include <cstdint>

#include "platform/io_error.hpp"

namespace vemro::platform::os {

// Sets the line's speed in both directions to any rate in baud, not only
// those of the standard table.
IoResult<void> set_serial_speed(int fd, std::uint32_t baud);

}  // namespace vemro::platform::os
