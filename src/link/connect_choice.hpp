#pragma once

#include <string>
#include <variant>

#include "link/simulated_machine.hpp"
#include "link/station_port.hpp"
#include "machine/board_file_tools.hpp"
#include "machine/bridge.hpp"

namespace vemro::link {

// How the hub asks to reach the machine of a profile.
struct ConnectChoice {
  // The simulated controller, at a speed factor: a finite factor above 0
  // as given, 0 or below runs every read to rest, one that is not finite
  // counts as 1.
  struct Virtual {
    double speed_factor = 1.0;
  };
  // The profile's serial connection, or when it has none the firmware's
  // default one (115200 baud, 250000 for Marlin, DTR on): its port, or
  // the best USB port when it names none.
  struct Serial {};
  // The profile's network address.
  struct Network {};
  // As Serial, on this port (a name of blanks only keeps Serial's port).
  struct NamedPort {
    std::string port;
  };

  using Kind = std::variant<Virtual, Serial, Network, NamedPort>;
  Kind kind;
  // The link before this one to the machine was lost, not closed by the
  // hub: a board on native USB that restarts loses its port so, and greets
  // only when it is opened again (LinkOptions::port_found_again).
  bool port_found_again = false;
};

// What lives above the link and is made for each link the hub opens.
struct LinkMakers {
  StationFactory make_station;                     // PlainStation when empty
  SimulatedMachineFactory make_simulated_machine;  // none: no virtual machine
  machine::BridgeFactory make_bridge;              // none: only GRBL-family controllers
  DuetOpener open_duet;                            // none: no Duet board
  machine::BoardFileTools board_file_tools;        // none: jobs are streamed only
};

}  // namespace vemro::link
