// The units the controller is in, and the inches given back after the
// driver's own lines in millimetres.
#include <utility>

#include "machine/machine_core.hpp"

namespace vemro::machine {

bool MachineCore::inches_after_queue() const {
  bool inches = view.inches();
  for (const PendingCommand& command : sender.pending()) inches = ControllerView::inches_after(inches, command.text);
  return inches;
}

void MachineCore::put_back_inches(bool was_inches) {
  if (!was_inches || jobs.loaded() || inches_after_queue()) return;
  queue_line("G20", LineKind::Command);
  view.expect_inches();
}

void MachineCore::queue_millimetre_line(std::string line) {
  const bool inches = inches_after_queue();
  queue_line(std::move(line), LineKind::Command);
  put_back_inches(inches);
}

void MachineCore::units_from_parser_state() {
  bool inches = !view.reported_modal()->metric;
  // The report shows the controller as it read the "$G" it answers: what
  // was answered before; the lines still in flight come after it.
  for (const InFlightLine& line : sender.in_flight()) inches = ControllerView::inches_after(inches, line.text);
  view.set_inches(inches);
}

}  // namespace vemro::machine
