// Where the running job meets the core: the dispatcher, the tick and the
// pump call these. The job control (program, phases, pause and stop) plugs
// in here; until it does, no job is ever loaded.
#include "machine/machine.hpp"

namespace vemro::machine {

bool Machine::job_loaded() const { return false; }

bool Machine::job_paused() const { return false; }

bool Machine::job_has_board_file() const { return false; }

void Machine::job_after_report() {}

void Machine::job_line_answered(const InFlightLine&) {}

void Machine::job_board_file_ended(bool) {}

bool Machine::pump_job_line() { return false; }

void Machine::job_timers() {}

void Machine::stop_job() {}

void Machine::end_job(bool) {}

}  // namespace vemro::machine
