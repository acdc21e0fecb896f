#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "platform/io_error.hpp"
#include "platform/tcp_stream.hpp"

namespace vemro::net::http {

// A time-out in whole milliseconds, rounded up, at most 4,294,967,295.
std::uint32_t timeout_ms(std::chrono::nanoseconds timeout);

// Resolves the host (an IPv6 address without brackets) and connects to the
// first address that answers within the time-out, trying them in the
// resolver's order; the socket then has that time-out for reads and writes,
// and no-delay on. Every address failing gives the last failure; a name
// that resolves to nothing fails with NotFound. A zero time-out connects
// nothing.
platform::IoResult<platform::TcpStream> connect(std::string_view host, std::uint16_t port,
                                                std::chrono::nanoseconds timeout);

}  // namespace vemro::net::http
