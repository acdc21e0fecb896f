#pragma once

#include "protocol/command_station.hpp"
#include "protocol/machine_command.hpp"

namespace vemro::link {
class Link;
}

namespace vemro::vue {

// Runs one client command on a machine's link and gives what the client
// is answered: the operation's own result (null for most commands), never
// the controller's reply, which reaches clients through the state.
//
// emergency_stop is the link's emergency stop, taken before any lock.
// Work whose cost grows with a job or a zone is done before any lock too:
// a preflight is answered so, a keep-out check and a job start's load and
// dry run are worked out first and handed to the command. Every other
// command holds the link's station mutex while it runs on the
// session and queues its lines, so that commands on one machine run one at
// a time and their lines go in that order: the station is offered the
// command first (with the pending confirmations locked), then the
// dispatcher runs it on the link. A command that starts something answers
// once its first line has gone to the controller; that wait (up to 5 s
// behind the lines of earlier commands, link::LineWaits) comes after the
// station is released, and a refusal then (its lines dropped or still
// waiting) is the command's answer. A
// confirmation number is taken out of the pending ones before the
// operation that needs the driver's confirmation (and stays used if that
// operation fails); "ask" records the prompt it gets. After the operation
// succeeded the station's hook runs, with the station held; after the
// final answer is a success the incident marks are set (under the tracker
// mutex, once the station is released); the interrupted-job files are
// brought up to date in every case.
//
// Called by request threads, several at a time for one link.
CommandAnswer run_command(link::Link& link, MachineCommand command);
// The same for a command the caller keeps: a preflight's G-code is still
// in it afterwards (the values of other commands may have been taken).
CommandAnswer run_held_command(link::Link& link, MachineCommand& command);

// Whether that console line needs a confirmation before it goes out, as
// the driver would ask for one.
bool needs_confirmation(std::string_view line);

}  // namespace vemro::vue
