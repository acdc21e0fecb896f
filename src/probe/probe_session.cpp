/*
 * Walks a probing plan step by step, turning it into one link request at a time. begin_step()
 * loads a step's lines into queue_; next() offers the front one, sent() or refused() settles it,
 * and a probing line then holds back the rest until on_event() brings its contact. finish_step()
 * leads to the next step or, after the last, to the closing lines, dwell and parameters request
 * tracked by closing_. A request from next() must be answered before next() is called again.
 * Failures all end in fail(), which drops whatever was still to be sent.
 */
#include "probe/probe_session.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "gcode/gcode_lines.hpp"
#include "i18n/text.hpp"

namespace vemro::probe {

namespace {

using machine::CommandError;
using machine::GrblState;

// Grbl answers a dwell once its queued moves are finished, so the parameters request that follows
// does not overtake them.
constexpr std::string_view kDwell = "G4 P0";

// The distance mode a line of ours selects: true for G91, false for G90,
// none when it selects neither. The mode is a word anywhere in the line:
// the plans set it together with the units ("G21 G91 G94").
std::optional<bool> distance_mode(std::string_view line) {
  std::optional<bool> relative;
  // Whole words are compared, so "G91.1" does not count as "G91", and the last mode on the line
  // wins. In "G21 G91 G94" the words start at 0, 4 and 8; the last find() gives npos, cut to the
  // size 11, and at = 12 ends the loop.
  for (std::size_t at = 0; at < line.size();) {
    const std::size_t end = std::min(line.find(' ', at), line.size());
    const std::string_view word = line.substr(at, end - at);
    if (word == "G91") relative = true;
    if (word == "G90") relative = false;
    at = end + 1;
  }
  return relative;
}

CommandError running_refusal() { return CommandError::not_idle(GrblState{GrblState::Run}); }

// How far apart the machine may be from where a step should begin: the
// controller reports three decimals, in millimetres or in inches.
constexpr double kStartTolerance = 0.01;

// Each axis is compared by itself: 10.000 against 10.009 passes, against 10.020 it does not. The
// negated test makes a NaN coordinate count as far away.
bool near(const Xyz& a, const Xyz& b) {
  for (std::size_t axis = 0; axis < 3; ++axis) {
    if (!(std::fabs(a[axis] - b[axis]) <= kStartTolerance)) return false;
  }
  return true;
}

}  // namespace

std::expected<bool, CommandError> ProbeSession::request_start(bool run_all) {
  // The flag is set even when the call is refused, so a call made while a step runs decides
  // whether the next step follows by itself.
  run_all_ = run_all;
  if (phase_ == ProbePhase::Running) return std::unexpected(running_refusal());
  return steps_done_ < plan_.steps.size();
}

std::expected<void, CommandError> ProbeSession::start(GrblState state, const std::optional<Xyz>& machine_position,
                                                      std::uint64_t stop_count) {
  if (phase_ == ProbePhase::Running) return std::unexpected(running_refusal());
  if (steps_done_ >= plan_.steps.size()) return {};
  auto refusal = start_refusal(state, machine_position);
  if (refusal) {
    // A refused run-all must not start by itself later, from wherever the
    // machine is then.
    run_all_ = false;
    return std::unexpected(std::move(*refusal));
  }
  // Stops made before this start do not count against the run. The mark is kept for the later
  // steps of a run-all, so a STOP between two steps is noticed too.
  stop_mark_ = stop_count;
  begin_step();
  return {};
}

std::optional<CommandError> ProbeSession::start_refusal(GrblState state,
                                                        const std::optional<Xyz>& machine_position) const {
  if (state.kind == GrblState::Alarm) return CommandError(CommandError::Alarm);
  if (state.kind != GrblState::Idle) return CommandError::not_idle(state);
  const auto expected = step_start();
  // With no expected point there is nothing to compare, and the step may start even if the
  // position is unknown.
  if (!expected) return std::nullopt;
  if (!machine_position) return CommandError::text_of(position_unknown_text());
  if (near(*machine_position, *expected)) return std::nullopt;
  return CommandError::text_of(
      i18n::text_string("la machine a bougé depuis la préparation du palpage : préparez-le de nouveau",
                        "the machine has moved since the probing was prepared: prepare it again"));
}

void ProbeSession::continue_all(const std::expected<probing::PositionSnapshot, std::string>& machine,
                                std::uint64_t stop_count) {
  if (!wants_next_step() || steps_done_ >= plan_.steps.size()) return;
  // The failures that end the run are tested before the states that merely mean waiting; otherwise
  // a stopped or alarmed machine, which is not Idle, would be waited for without end.
  if (stop_count != stop_mark_) return fail(stop_text());
  if (!machine) return fail(interrupted_text(machine.error()));
  if (machine->state.kind == GrblState::Alarm) return fail(interrupted_text(CommandError(CommandError::Alarm).text()));
  // Busy, or its position not read back since the last line: the next
  // batch of events tries again.
  if (machine->state.kind != GrblState::Idle || !machine->ready) return;
  if (auto refusal = start_refusal(machine->state, machine->machine_position)) {
    return fail(interrupted_text(refusal->text()));
  }
  begin_step();
}

void ProbeSession::begin_step() {
  // A finished step leaves two contacts, the fast one and the precise one. With one step done and
  // a second that failed after its first touch, 3 contacts are cut back to 2; min() keeps resize()
  // from adding empty ones.
  contacts_.resize(std::min(contacts_.size(), 2 * steps_done_));
  const auto& lines = plan_.steps[steps_done_].lines;
  queue_.assign(lines.begin(), lines.end());
  step_open_ = true;
  waiting_ = false;
  outcome_.reset();
  message_.clear();
  phase_ = ProbePhase::Running;
}

std::optional<LinkRequest> ProbeSession::next(std::uint64_t stop_count) {
  if (phase_ != ProbePhase::Running) return std::nullopt;
  // While a probe's contact is awaited the queue may hold lines, but none may go out: they would
  // follow a touch that has not happened yet.
  const bool step_line = step_open_ && !waiting_ && !queue_.empty();
  if (!step_line && closing_ == Sending::Nothing) return std::nullopt;
  if (stop_count != stop_mark_) {
    fail(stop_text());
    return std::nullopt;
  }
  if (step_line) {
    sending_ = Sending::StepLine;
    // The line stays at the front of the queue until sent() removes it, which keeps this view
    // valid while the owner sends it.
    return LinkRequest{LinkRequest::Kind::SendLine, queue_.front()};
  }
  sending_ = closing_;
  switch (closing_) {
    case Sending::ClosingLine: return LinkRequest{LinkRequest::Kind::SendLine, outcome_->closing_lines[closing_sent_]};
    case Sending::Dwell: return LinkRequest{LinkRequest::Kind::SendLine, kDwell};
    default: return LinkRequest{LinkRequest::Kind::RequestParameters, {}};
  }
}

void ProbeSession::sent() {
  // Taking the value and clearing it together makes a second answer to the same request do
  // nothing.
  switch (std::exchange(sending_, Sending::Nothing)) {
    case Sending::StepLine: {
      const std::string line = std::move(queue_.front());
      queue_.pop_front();
      if (const auto relative = distance_mode(line)) relative_ = *relative;
      // The rest of the step waits for this probe's contact.
      if (gcode::line_probes(line)) waiting_ = true;
      // A step whose last line is an ordinary move ends here; one whose last line probes ends in
      // on_event(), with its contact.
      if (!waiting_ && queue_.empty()) finish_step();
      break;
    }
    case Sending::ClosingLine:
      if (++closing_sent_ == outcome_->closing_lines.size()) closing_ = Sending::Dwell;
      break;
    case Sending::Dwell: closing_ = Sending::Parameters; break;
    case Sending::Parameters: finish_run(); break;
    case Sending::Nothing: break;
  }
}

// What was refused decides the result: a step or closing line fails the run, while a refused dwell
// or parameters request still ends it as Done.
void ProbeSession::refused(std::string_view link_error_text) {
  switch (std::exchange(sending_, Sending::Nothing)) {
    case Sending::StepLine: fail(interrupted_text(link_error_text)); break;
    case Sending::ClosingLine:
      // The lines after a refused one are not sent.
      fail(i18n::format("origine non posée : {}", "origin not set: {}", link_error_text));
      break;
    case Sending::Dwell:  // the offset is written; reading it back is a courtesy
    case Sending::Parameters: finish_run(); break;
    case Sending::Nothing: break;
  }
}

void ProbeSession::finish_step() {
  step_open_ = false;
  queue_.clear();
  ++steps_done_;
  if (steps_done_ < plan_.steps.size()) {
    phase_ = ProbePhase::Ready;
    return;
  }
  auto outcome = results(plan_, contacts_);
  if (!outcome) return fail(std::move(outcome.error()));
  outcome_ = std::move(*outcome);
  closing_sent_ = 0;
  // The phase stays Running through the closing lines, so an alarm or reset still fails the run,
  // and finish_run() alone sets Done.
  closing_ = outcome_->closing_lines.empty() ? Sending::Dwell : Sending::ClosingLine;
}

void ProbeSession::finish_run() {
  closing_ = Sending::Nothing;
  run_all_ = false;
  phase_ = ProbePhase::Done;
}

void ProbeSession::on_event(const RunEvent& event) {
  if (const auto* report = std::get_if<run_event::ProbeReport>(&event)) {
    // A report that no line of this run is waiting for must not be added: step_start() and
    // results() rely on the order of the contacts.
    if (!waiting_) return;
    if (!report->contact) {
      return fail(i18n::text_string("aucun contact dans la course prévue", "no contact within the planned travel"));
    }
    waiting_ = false;
    contacts_.push_back(report->position);
    if (queue_.empty()) finish_step();
    return;
  }
  // A reset puts the controller back in G90, so this is noted in every phase, before the test that
  // ignores events outside a running step.
  if (std::holds_alternative<run_event::ControllerReset>(event)) relative_ = false;
  if (phase_ != ProbePhase::Running) return;
  if (auto text = interruption_text(event)) fail(std::move(*text));
}

void ProbeSession::cancel() {
  // Once the last step is finished step_open_ is false, so a cancel then lets the closing lines go
  // on and does not leave the offset half written.
  if (step_open_) fail(cancelled_text());
  run_all_ = false;
}

void ProbeSession::cancel_stopped() { fail(cancelled_text()); }

std::optional<Xyz> ProbeSession::step_start() const {
  if (steps_done_ == 0) {
    if (plan_.returns_to_start) return std::nullopt;
    return plan_.start;
  }
  // The first step probes Z: its precise contact is the second one.
  if (contacts_.size() < 2) return std::nullopt;
  // Z is worked out from the precise touch: contact at -20.5 with a backoff of 2 gives -18.5.
  return Xyz{plan_.start[0], plan_.start[1], contacts_[1][2] + plan_.block.backoff};
}

// Steps done, contacts and relative_ are kept: the failed step can be started again, and the owner
// can still tell which distance mode the controller was left in.
void ProbeSession::fail(std::string message) {
  queue_.clear();
  step_open_ = false;
  waiting_ = false;
  run_all_ = false;
  closing_ = Sending::Nothing;
  sending_ = Sending::Nothing;
  outcome_.reset();
  message_ = std::move(message);
  phase_ = ProbePhase::Failed;
}

std::vector<Axis> ProbeSession::done_axes() const {
  std::vector<Axis> axes;
  for (std::size_t k = 0; k < steps_done_ && k < plan_.steps.size(); ++k) axes.push_back(plan_.steps[k].axis);
  return axes;
}

std::optional<Axis> ProbeSession::running_axis() const {
  if (phase_ != ProbePhase::Running || plan_.steps.empty()) return std::nullopt;
  // During the closing lines steps_done_ equals the number of steps; with 3 of 3 done the index is
  // held at 2, the last axis probed.
  return plan_.steps[std::min(steps_done_, plan_.steps.size() - 1)].axis;
}

}  // namespace vemro::probe
