#pragma once

#include <expected>
#include <string>

#include "protocol/state_view.hpp"

namespace vemro::link {
class Link;
}

// How the hub reaches a machine's link besides its commands: the emergency
// stop, the state of each refresh, and the close.
namespace vemro::vue {

// Raises the link's STOP counter, which the session acts on at the start
// of its next turn, and returns: no lock is taken, so a command that holds
// the station while it waits for the session never delays a STOP (its
// queued request is then answered "command cancelled by STOP"). The
// station hears of the stop from the next holder of its mutex: a refresh
// within 50 ms, or the end of the command that holds it. On a link whose
// session has ended: "the connection to the machine is closed".
std::expected<void, std::string> emergency_stop(link::Link& link);

// The state object of this refresh, with the console lines, events and
// incidents that came since the previous one and the station's part; the
// station takes its step first. Called by the supervision loop alone (each
// call hands out the news once); waits for a command that holds the
// station.
StateView status_json(link::Link& link);

// Closes the link: a running job records "connection closed during the
// job" unless it has a reason, then the session runs its closing sequence
// and this returns once its thread has ended. The station is not held
// while waiting.
void shut_down(link::Link& link);

// After the session ended: the running job, if any, becomes the
// interrupted job, and the interrupted-job files follow the record.
void save_interrupted_job(link::Link& link);

}  // namespace vemro::vue
