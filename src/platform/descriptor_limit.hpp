#pragma once

#include <cstdint>

namespace vemro::platform {

// Raises the process's soft limit on open descriptors to its hard limit,
// where it is lower, and gives the limit then in force. A server that
// holds many connections sizes its own caps below it, so that it is never
// the system that refuses a connection.
std::uint64_t raise_descriptor_limit();

}  // namespace vemro::platform
