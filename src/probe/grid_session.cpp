/*
 * Runs a levelling grid as a state machine that its owner polls. next offers a line, sent or
 * refused settles that offer, and on_event brings back what the machine reports. The lines of one
 * point leave queue_ in turn until the probing line sets waiting_; its report then stores a height
 * and loads the next point, or ends the run with a height map. The raise is flagged apart from the
 * phase, so it can still go out once the run is done or failed.
 */
#include "probe/grid_session.hpp"

#include <utility>

#include "gcode/gcode_lines.hpp"
#include "i18n/number_text.hpp"
#include "i18n/text.hpp"

namespace vemro::probe {

namespace {

using machine::CommandError;
using machine::GrblState;

}  // namespace

std::expected<void, CommandError> GridSession::check_session() const {
  if (phase_ == ProbePhase::Running) return std::unexpected(CommandError::not_idle(GrblState{GrblState::Run}));
  return {};
}

std::expected<void, CommandError> GridSession::check_machine(GrblState state, double spindle_speed,
                                                             const std::optional<Xyz>& work_offset) {
  // Alarm is tested first so that it gets its own error instead of the general one for a machine
  // that is not idle.
  if (state.kind == GrblState::Alarm) return std::unexpected(CommandError(CommandError::Alarm));
  if (state.kind != GrblState::Idle) return std::unexpected(CommandError::not_idle(state));
  if (spindle_speed > 0) {
    return std::unexpected(CommandError::text_of(i18n::text_string("la broche tourne : arrêtez-la avant de palper",
                                                                   "the spindle is running: stop it before probing")));
  }
  // Heights are the machine Z of the contact minus this offset, so none could be computed without
  // it.
  if (!work_offset) {
    return std::unexpected(CommandError::text_of(
        i18n::text_string("décalage de travail pas encore relu : attendez que la machine réponde, puis recommencez",
                          "work offset not read back yet: wait for the machine to answer, then try again")));
  }
  return {};
}

void GridSession::start(const Xyz& work_offset, std::uint64_t stop_count) {
  work_offset_ = work_offset;
  heights_.clear();
  map_.reset();
  message_.clear();
  waiting_ = false;
  raise_pending_ = false;
  raise_now_ = false;
  const auto lines = leveling::point_gcode(plan_, 0);
  queue_.assign(lines.begin(), lines.end());
  // next compares later counts with this one to notice a STOP since the start.
  stop_mark_ = stop_count;
  phase_ = ProbePhase::Running;
}

std::optional<LinkRequest> GridSession::next(std::uint64_t stop_count) {
  const bool point_line = phase_ == ProbePhase::Running && !waiting_ && !queue_.empty();
  if (!point_line && !raise_now_) return std::nullopt;
  // A changed count ends a run under way and also drops a raise still to be sent.
  if (stop_count != stop_mark_) {
    stop();
    return std::nullopt;
  }
  if (raise_now_) {
    sending_ = Sending::Raise;
    return LinkRequest{LinkRequest::Kind::SendLine, raise_line_};
  }
  sending_ = Sending::PointLine;
  // The line stays at the front of the queue until sent confirms it, so asking again before that
  // offers the same line.
  return LinkRequest{LinkRequest::Kind::SendLine, queue_.front()};
}

void GridSession::sent() {
  // The exchange settles the offer, so a second call without a new next does nothing.
  switch (std::exchange(sending_, Sending::Nothing)) {
    case Sending::Raise: raise_now_ = false; break;
    case Sending::PointLine:
      // The next point's lines wait for this probe's report.
      if (gcode::line_probes(queue_.front())) waiting_ = true;
      queue_.pop_front();
      break;
    case Sending::Nothing: break;
  }
}

void GridSession::refused(std::string_view link_error_text) {
  switch (std::exchange(sending_, Sending::Nothing)) {
    // A refused raise is given up, not tried again.
    case Sending::Raise: raise_now_ = false; break;
    case Sending::PointLine: fail(interrupted_text(link_error_text)); break;
    case Sending::Nothing: break;
  }
}

void GridSession::on_event(const RunEvent& event) {
  if (const auto* report = std::get_if<run_event::ProbeReport>(&event)) {
    // A report counts only while one is awaited: the owner must call sent for the probing line
    // before passing its report on, or the report is ignored.
    if (waiting_) on_report(*report);
    return;
  }
  // Handled before the phase test because a cancelled run, already Failed, may still owe a raise
  // on its report; a reset cancels that too.
  if (std::holds_alternative<run_event::ControllerReset>(event)) {
    if (phase_ == ProbePhase::Running) fail(*interruption_text(event));
    waiting_ = false;
    raise_pending_ = false;
    return;
  }
  if (phase_ != ProbePhase::Running) return;
  if (auto text = interruption_text(event)) fail(std::move(*text));
}

void GridSession::on_report(const run_event::ProbeReport& report) {
  waiting_ = false;
  // After a cancel the report only tells that the move has ended; its result is not used.
  if (std::exchange(raise_pending_, false)) return raise();
  if (phase_ != ProbePhase::Running) return;

  // One height is stored per accepted point, so their count is the index of the point just probed.
  const std::size_t i = heights_.size();
  const std::size_t n = plan_.size();
  if (!report.contact) {
    // fail leaves the raise flag alone, so the tool still goes up after the run has failed.
    raise();
    const auto [x, y] = plan_.point_xy(i);
    return fail(i18n::format(
        "La sonde n'a rien touché au point {} sur {} (X {} Y {}) jusqu'à {} mm sous le zéro : "
        "l'outil est remonté. Vérifiez le branchement de la sonde et le zéro Z, ou augmentez la "
        "profondeur de recherche.",
        "The probe touched nothing at point {} of {} (X {} Y {}) down to {} mm below zero: the "
        "tool was raised. Check the probe wiring and the Z zero, or increase the search depth.",
        i + 1, n, i18n::format_trimmed(x, 2), i18n::format_trimmed(y, 2), i18n::format_trimmed(plan_.spec.depth, 2)));
  }
  // Both values are machine positions: a contact at -41.25 with the work zero at -41.5 gives a
  // height of 0.25.
  const double height = report.position[2] - work_offset_[2];
  if (auto refusal = leveling::check_surface_height(plan_, i, height)) {
    raise();
    return fail(std::move(*refusal));
  }
  heights_.push_back(height);
  if (i + 1 < n) {
    const auto lines = leveling::point_gcode(plan_, i + 1);
    queue_.assign(lines.begin(), lines.end());
    return;
  }
  // Asked for before the map is built, so that the tool rises even if the map is refused.
  raise();
  auto map = leveling::HeightMap::from_contacts(plan_, heights_, work_offset_);
  if (!map) return fail(std::move(map.error()));
  map_ = std::move(*map);
  phase_ = ProbePhase::Done;
}

void GridSession::cancel() {
  if (phase_ != ProbePhase::Running) return;
  queue_.clear();
  // The probe move under way ends with a report; the tool goes up then.
  if (waiting_) {
    raise_pending_ = true;
  } else {
    raise();
  }
  sending_ = Sending::Nothing;
  message_ = cancelled_text();
  // Set here rather than through fail, which would clear waiting_ and make on_event ignore the
  // report that triggers the raise.
  phase_ = ProbePhase::Failed;
}

void GridSession::stop() { end_without_raise(stop_text()); }

void GridSession::cancel_stopped() { end_without_raise(cancelled_text()); }

void GridSession::end_without_raise(std::string message) {
  if (phase_ == ProbePhase::Running) fail(std::move(message));
  raise_pending_ = false;
  raise_now_ = false;
}

void GridSession::fail(std::string message) {
  queue_.clear();
  waiting_ = false;
  // An offered raise is kept, since sent must still clear its flag or next would offer it again.
  if (sending_ == Sending::PointLine) sending_ = Sending::Nothing;
  message_ = std::move(message);
  phase_ = ProbePhase::Failed;
}

}  // namespace vemro::probe
