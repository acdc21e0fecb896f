#pragma once

#include <functional>
#include <string_view>
#include <thread>

#include "platform/io_error.hpp"

namespace vemro::platform {

// Starts a thread that runs `body` under `name`, as the system's tools show
// it (cut to 15 bytes on Linux, at a character boundary; log lines keep the
// full name). A thread the system cannot start gives its error.
IoResult<std::thread> start_thread(std::string_view name, std::move_only_function<void()> body);

}  // namespace vemro::platform
