#pragma once

#include <cstddef>
#include <string_view>

#include "server/request_handler.hpp"

// What a machine command sent to POST /hub/v1/call may wait for once it is
// served, told from its body before it takes a request thread: the server
// serves those that may wait for the machine on a bound of its threads, so
// that however many devices send them, another device's pause gets one.
namespace vemro::service {

// The largest body read to tell: a larger one counts as waiting for the
// machine, unread.
inline constexpr std::size_t kToldCallBody = 4 * 1024;

// Nothing for a command that never waits behind the controller's lines
// (what stops or cancels something, an override, the continuous jog's
// heartbeat, a trace, a confirmation check); the machine for every other
// command, and for a body that is not a JSON object of at most 4 KiB
// whose "op" names one of those.
http_server::Waits call_waits(std::string_view body);

}  // namespace vemro::service
