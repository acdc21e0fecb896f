#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "link/transport.hpp"
#include "platform/io_error.hpp"

namespace vemro::link {

// What answered on a port.
struct Identification {
  enum Kind : std::uint8_t {
    Grbl,    // a GRBL-family controller
    Banner,  // something else, named by the first line of its own
    Silent,  // nothing that tells
  };

  Kind kind = Silent;
  std::string banner;  // Banner: at most 80 characters of that line

  static Identification grbl() { return {Grbl, {}}; }
  static Identification named(std::string banner) { return {Banner, std::move(banner)}; }
  static Identification silent() { return {Silent, {}}; }

  bool operator==(const Identification&) const = default;
};

}  // namespace vemro::link

// Telling what sits on a serial port before a link is opened there: listen
// for a greeting, then ask with "?" (a GRBL status query), then with "$I"
// (GRBL's build information), and stop as soon as the answers tell.
namespace vemro::identify {

// The longest run, with the hub's time-out of 1 s, is about 4 s.
inline constexpr std::chrono::milliseconds kHubTimeout{1000};

// Decides from everything received so far. A GRBL marker anywhere decides
// at once; other firmware is told by its complete lines only. With `final`
// set, any complete line of 3 ASCII letters names a banner. None: not
// decided yet (or, when final, nothing to tell).
std::optional<link::Identification> classify(std::string_view text, bool final);

// Listens for 2 × timeout, then writes "?" and listens for `timeout`, then
// writes "\r\n$I\r\n" and listens for `timeout`. A failed read or write
// ends it with that failure.
platform::IoResult<link::Identification> identify(link::Transport& port, std::chrono::milliseconds timeout);

// Opens the port, identifies what answers and closes it again. A port
// that cannot be opened gives the reworded failure of port_open_error and
// nothing is written.
platform::IoResult<link::Identification> identify_port(std::string_view name, std::uint32_t baud, bool dtr,
                                                       bool hardware_flow, std::chrono::milliseconds timeout);

}  // namespace vemro::identify
