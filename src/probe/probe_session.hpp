#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "machine/command_error.hpp"
#include "probe/run_events.hpp"
#include "probe/touch_block.hpp"

namespace vemro::probing {

// What the link reports of the machine's position for a probing start.
struct PositionSnapshot {
  std::optional<probe::Xyz> machine_position;
  double spindle_speed = 0;
  machine::GrblState state;
  // The machine reported its position since the last command, nothing is
  // queued and no job runs.
  bool ready = false;
};

}  // namespace vemro::probing

namespace vemro::probe {

// The run of a touch-block plan on the machine, one step at a time. A step's
// lines go out until a G38 line; the rest waits for that probe's contact.
// After the last step the run writes the work offset with the closing lines,
// then "G4 P0" and a parameters request ("$#") so that the new offset is
// read back. A reset, an alarm, an error, a lost connection, a cancel or a
// STOP ends the run as failed; the controller stays as the failing line left
// it, and relative() tells whether that is G91.
//
// The owner makes the link calls (see run_events.hpp): it starts a step
// with request_start() and, when that asks for it, the machine's state and
// position; feeds events; and sends what next() asks.
class ProbeSession {
 public:
  explicit ProbeSession(ProbePlan plan) : plan_(std::move(plan)) {}

  // ---- Starting ----

  // Sets (probe_all) or clears (probe_next) the run-all flag, then: refused
  // with NotIdle(Run) while a step runs; false when every step is done (the
  // start succeeds without anything to do); true when a step can start once
  // the owner has read the machine's state for start().
  std::expected<bool, machine::CommandError> request_start(bool run_all);
  // Starts the next step if the machine is idle where the run left it (see
  // step_start); refused with Alarm, NotIdle or a text otherwise (the
  // session is then unchanged, but for its run-all flag, which a refusal
  // clears). Contacts of a step that did not finish are dropped, so a
  // failed step can be run again.
  std::expected<void, machine::CommandError> start(machine::GrblState state, const std::optional<Xyz>& machine_position,
                                                   std::uint64_t stop_count);
  // Where the machine stands when the next step begins, when the run counts
  // on it: the start point (unless the plan goes back to it by itself),
  // then, after the Z step, over the start point at the backoff above the
  // block's top, where every step leaves it. A step begun elsewhere would
  // probe the wrong place and bring the tool back to a point it left.
  std::optional<Xyz> step_start() const;
  // After a batch of events: whether a run-all waits to start its next step
  // (the owner then reads the machine for continue_all()).
  bool wants_next_step() const { return run_all_ && phase_ == ProbePhase::Ready; }
  // Starts that step once the machine's position is read back (ready), and
  // only where the last step left it, as a start by hand: a machine moved
  // in between fails the run, which would otherwise probe from the wrong
  // place. `machine` is the link's reading, or the text of its failure.
  void continue_all(const std::expected<probing::PositionSnapshot, std::string>& machine, std::uint64_t stop_count);

  // ---- Running ----

  std::optional<LinkRequest> next(std::uint64_t stop_count);
  void sent();
  void refused(std::string_view link_error_text);
  void on_event(const RunEvent& event);
  // Lines of the run went out and the run is not over: a probing move, or
  // the moves that end a step, may still be under way.
  bool under_way() const { return phase_ == ProbePhase::Running || (phase_ == ProbePhase::Ready && steps_done_ > 0); }
  // Ends a step under way (probe_cancel); stops a run-all in every case.
  // Sends nothing.
  void cancel();
  // A cancel for which the owner stopped the machine (a feed hold, then a
  // controller reset): the run ends as cancelled whatever it was doing, and
  // waits for nothing more.
  void cancel_stopped();
  void fail(std::string message);

  // ---- What it shows ----

  ProbePhase phase() const { return phase_; }
  const ProbePlan& plan() const { return plan_; }
  std::size_t steps_done() const { return steps_done_; }
  // The lines of the step that starts next; none when every step is done.
  std::span<const std::string> next_step_lines() const {
    if (steps_done_ >= plan_.steps.size()) return {};
    return plan_.steps[steps_done_].lines;
  }
  // The axes of the steps done, in order.
  std::vector<Axis> done_axes() const;
  // The axis of the step under way, while running.
  std::optional<Axis> running_axis() const;
  // Done: the work zero found and the lines that wrote it.
  const std::optional<ProbeOutcome>& outcome() const { return outcome_; }
  // Failed: why.
  const std::string& message() const { return message_; }
  std::span<const ProbeContact> contacts() const { return contacts_; }
  bool run_all() const { return run_all_; }
  bool waiting() const { return waiting_; }
  // The last positioning mode sent was G91: after a home or an unlock the
  // owner sends "G90" and clears it.
  bool relative() const { return relative_; }
  void clear_relative() { relative_ = false; }

 private:
  // What is being sent, for the answer to tell apart.
  enum class Sending : std::uint8_t { Nothing, StepLine, ClosingLine, Dwell, Parameters };

  std::optional<machine::CommandError> start_refusal(machine::GrblState state,
                                                     const std::optional<Xyz>& machine_position) const;
  void begin_step();
  void finish_step();
  void finish_run();

  ProbePlan plan_;
  ProbePhase phase_ = ProbePhase::Ready;
  std::vector<ProbeContact> contacts_;
  std::deque<std::string> queue_;  // the lines of the step under way not yet sent
  bool step_open_ = false;         // a step is under way
  std::size_t steps_done_ = 0;
  bool waiting_ = false;  // a G38 line went and its probe report has not come
  bool run_all_ = false;
  bool relative_ = false;
  std::uint64_t stop_mark_ = 0;

  // After the last step: the outcome, its closing lines sent one by one,
  // then the dwell and the parameters request.
  std::optional<ProbeOutcome> outcome_;
  std::size_t closing_sent_ = 0;
  Sending closing_ = Sending::Nothing;
  Sending sending_ = Sending::Nothing;

  std::string message_;
};

}  // namespace vemro::probe
