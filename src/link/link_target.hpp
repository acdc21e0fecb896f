#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "link/link_error.hpp"
#include "link/simulated_machine.hpp"
#include "profiles/connection.hpp"

namespace vemro::link {

// Where a link goes. Hosts are kept as the profile gives them; connecting
// and the display names trim them.
struct LinkTarget {
  // The hub's simulated controller.
  struct Virtual {
    std::shared_ptr<SimulatedMachine> machine;
  };
  // A serial port; none: the best USB port is picked when opening.
  struct Serial {
    std::optional<std::string> port;
    std::uint32_t baud = 115200;
    bool dtr = true;
    bool hardware_flow = false;
    bool operator==(const Serial&) const = default;
  };
  struct Tcp {
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const Tcp&) const = default;
  };
  // A Duet board's HTTP interface.
  struct Http {
    std::string host;
    profiles::Secret password;
    bool operator==(const Http&) const = default;
  };
  // A WebSocket server on the controller's board (FluidNC).
  struct WebSocket {
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const WebSocket&) const = default;
  };

  using Kind = std::variant<Virtual, Serial, Tcp, Http, WebSocket>;
  Kind kind;

  template <class T>
  const T* as() const {
    return std::get_if<T>(&kind);
  }
  template <class T>
  T* as() {
    return std::get_if<T>(&kind);
  }
};

}  // namespace vemro::link

namespace vemro::transport {

// The target of a profile's connection. A serial port of blanks only
// counts as none; a profile without a connection is refused in words.
std::expected<link::LinkTarget, link::LinkError> target_from_connection(const profiles::Connection& connection);

}  // namespace vemro::transport
