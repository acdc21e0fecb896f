#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "link/link_error.hpp"
#include "link/link_target.hpp"
#include "link/transport.hpp"

namespace vemro::transport {

// An opened connection and the text that shows where it goes: the serial
// port, "host:port", "http://host", "ws://host:port" (hosts trimmed, IPv6
// without brackets), or the simulated controller's name.
struct OpenedTransport {
  std::unique_ptr<link::Transport> transport;
  std::string display;
};

// The display text of a target; a serial target without a port has none
// until the opening picks one.
std::string display_name(const link::LinkTarget& target);

// Opens the target's connection; network targets get `connect_timeout_ms`
// (0 counts as 1) for each address they try. A serial target without a
// port takes the best USB port, NoUsbPort when there is none. Every other
// failure is a Message with a text for people.
// A Duet board's HTTP target goes through `open_duet`; without one it is
// refused in words.
std::expected<OpenedTransport, link::LinkError> open(const link::LinkTarget& target, std::uint64_t connect_timeout_ms,
                                                     const link::DuetOpener& open_duet = {});

}  // namespace vemro::transport
