#pragma once

#include <optional>
#include <span>
#include <string>

namespace vemro::machine {
class Machine;
}

namespace vemro::station {

// The keep-out check of lines that the station is about to send (a
// macro's, a go-to's, a client's list), against the copy of the driver's
// view that Machine::lines_refusal_basis takes: the station takes it on the
// session thread and checks on its own. With no zone at all, machine's or
// project's, every line passes. Otherwise each line is checked from where
// the lines before it leave the tool: a G-code line or a jog's body as a
// move against the zones that are on; a line that plays a file of the
// controller's card, or that writes a startup line ("$N...="), is refused
// while any zone is on, since nothing it runs can be checked; other '$'
// lines pass, homing leaving the tool's position unknown. Gives the first
// refusal, in the language of the moment; changes nothing.
std::optional<std::string> check_raw_lines_for_zones(const machine::Machine& machine,
                                                     std::span<const std::string> lines);

}  // namespace vemro::station
