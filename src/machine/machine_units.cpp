// The units and feed mode the controller is in, and the inches and inverse
// time given back after the driver's own lines in millimetres and feed per
// minute, with the distance mode they change.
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
    // A line that selects units, a distance mode or a feed mode may still be
    // refused: until its answer, the controller's modes are a guess, and a
    // "G20" sent on a guess could leave it in inches for a user who had it
    // in millimetres.
    if (sender.modes_unanswered()) return false;
    const UserModes found{view.inches(), view.inverse_time(), view.incremental()};
    // A job's own modes come back with the lines that resume it.
    modes_before_made_up_lines = jobs.loaded() ? UserModes{} : found;
    // The lines go in millimetres and feed per minute, as their checks read
    // them, even one that selects neither itself: the controller gets what
    // it lacks first, unless the first line selects it, or it is in alarm
    // and would refuse the line.
    const auto& waiting = sender.pending();
    const LineModes first =
        waiting.size() > 1 && waiting[1].units == UnitsStep::None ? LineModes::of(waiting[1].text) : LineModes{};
    std::string selects;
    if (found.inches && !first.inches) selects = "G21";
    if (found.inverse_time && !first.inverse_time) selects += selects.empty() ? "G94" : " G94";
    if (!selects.empty() && view.state().kind != GrblState::Alarm) {
      step.text = std::move(selects);
      step.units = UnitsStep::None;  // goes as a line of its own
      return true;
    }
    sender.take_next();
    return true;
  }
  // A controller in alarm refuses any G-code line; its modes are those its
  // answers told.
  UserModes before = std::exchange(modes_before_made_up_lines, {});
  // The lines before this step have all gone: the distance mode they leave
  // is that of the last one in flight to select one, else the controller's.
  // Most select none, or the user's own: nothing to give back then.
  if (before.incremental == sender.incremental_in_flight().value_or(view.incremental())) before.incremental.reset();
  const std::optional<std::string> put_back = before.put_back_line();
  if (put_back && view.state().kind != GrblState::Alarm) {
    step.text = *put_back;
    step.units = UnitsStep::None;  // goes as a line of its own
    view.expect_put_back(before);
  } else {
    sender.take_next();
  }
  return true;
}

}  // namespace vemro::machine
