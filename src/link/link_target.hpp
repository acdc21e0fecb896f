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

// Where a link goes: the simulated controller, or a connection of a
// profile's kinds. Hosts are kept as the profile gives them; connecting and
// the display names trim them. A serial port is never blank: none means
// that the best USB port is picked when opening.
struct LinkTarget {
  // The hub's simulated controller.
  struct Virtual {
    std::shared_ptr<SimulatedMachine> machine;
  };
  using Serial = profiles::Connection::Serial;
  using Tcp = profiles::Connection::Tcp;
  using Http = profiles::Connection::Http;  // a Duet board's HTTP interface
  using WebSocket = profiles::Connection::WebSocket;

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
