#pragma once

#include <nlohmann/json_fwd.hpp>

#include "protocol/incidents.hpp"

namespace vemro::link {
class Link;
}

// What the main loop does to an open link besides opening it: build its
// state for the clients, close it, and keep the record of a job that the
// close cut short.
namespace vemro::supervision {

// The link's state object of this turn, with the console lines, events
// and incidents that came since the previous one. Waits for a client
// command that holds the machine's station.
nlohmann::json machine_state(link::Link& link, vue::IncidentTracker& incidents);

// Closes the link and waits for its session to end; a running job gets
// the closed-link reason unless it has one.
void shut_down(link::Link& link);

// Keeps the running job, if any, as the machine's interrupted job, and
// brings the interrupted-job files in line with the record.
void save_interrupted_job(link::Link& link);

}  // namespace vemro::supervision
