#pragma once

#include <cstdint>
#include <optional>

#include "link/link_options.hpp"
#include "link/link_status.hpp"

namespace vemro::machine {
class Machine;
}

// What the session reads of its driver, in one place.
namespace vemro::link::driver_view {

// The driver has a job loaded (running, paused or stopping).
bool job_running(const machine::Machine& machine);
// Its lines carried out so far, as the journal counts them (0 without a
// job).
std::uint64_t job_lines_done(const machine::Machine& machine);
// Nothing waits to be sent and nothing waits for its "ok".
bool queues_empty(const machine::Machine& machine);
// Spindle stopped and coolant off, as the last status report shows them.
bool quiet(const machine::Machine& machine);
// The machine is working: a job runs (or one from the board's card) and
// the controller reports Run.
bool busy(const machine::Machine& machine);
// The spindle turns: as busy for a spindle switched by hand, else a speed
// or a direction reported.
bool spindle_turning(const machine::Machine& machine);
// The controller has sent something since the link opened.
bool heard(const machine::Machine& machine);
// The controller's state as clients see it: that of the last status
// report, but Home while a homing line is in flight.
machine::GrblState shown_state(const machine::Machine& machine);

// The running job's phase and progress.
struct JobView {
  JobState state;
  std::uint64_t acked = 0;
  std::uint64_t total = 0;
  std::uint32_t line = 0;  // source line of the last acknowledged line
};
std::optional<JobView> job_view(const machine::Machine& machine);

// Copies the driver's part of the published state.
void copy_driver_fields(LinkStatus& status, const machine::Machine& machine, const LinkOptions& options);

}  // namespace vemro::link::driver_view
