// The units the controller is in, and the inches given back after the
// driver's own lines in millimetres.
#include <utility>

#include "machine/machine_core.hpp"

namespace vemro::machine {

void MachineCore::open_millimetre_lines() { sender.queue_units_step(UnitsStep::Check); }

void MachineCore::close_millimetre_lines() {
  if (sender.drop_last_units_check() || jobs.loaded()) return;
  sender.queue_units_step(UnitsStep::PutBack);
}

void MachineCore::queue_millimetre_line(std::string line) {
  open_millimetre_lines();
  queue_line(std::move(line), LineKind::Command);
  close_millimetre_lines();
}

bool MachineCore::resolve_units_step(PendingCommand& step) {
  if (step.units == UnitsStep::Check) {
    // A line that selects units may still be refused: until its answer,
    // the controller's units are a guess, and a "G20" sent on a guess could
    // leave it in inches for a user who had it in millimetres.
    if (sender.units_unanswered()) return false;
    const bool inches = view.inches();
    // A job's own modes come back with the lines that resume it.
    inches_before_made_up_lines = inches && !jobs.loaded();
    // The lines go in millimetres, as their checks read them, even one
    // that selects no units itself: a controller in inches gets "G21"
    // first, unless the first line selects units, or it is in alarm and
    // would refuse it.
    const auto& waiting = sender.pending();
    const bool first_selects_units =
        waiting.size() > 1 && waiting[1].units == UnitsStep::None && ControllerView::units_of(waiting[1].text);
    if (inches && !first_selects_units && view.state().kind != GrblState::Alarm) {
      step.text = "G21";
      step.units = UnitsStep::None;  // goes as a line of its own
      return true;
    }
    sender.take_next();
    return true;
  }
  // A controller in alarm refuses any G-code line; its units are those its
  // answers told.
  if (std::exchange(inches_before_made_up_lines, false) && view.state().kind != GrblState::Alarm) {
    step.units = UnitsStep::None;  // goes as a line of its own
    view.expect_inches();
  } else {
    sender.take_next();
  }
  return true;
}

}  // namespace vemro::machine
