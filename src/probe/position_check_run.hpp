#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <variant>

#include "gcode/controller_kind.hpp"
#include "gcode/machine_space.hpp"
#include "machine/command_error.hpp"
#include "probe/position_check.hpp"
#include "probe/probe_session.hpp"

namespace vemro::probing {

// The machine position to probe from, or why probing cannot start now.
std::expected<probe::Xyz, machine::CommandError> ready_position(const PositionSnapshot& snapshot);

// What a check needs to know of the machine's references.
struct ReferenceContext {
  bool homed = false;                          // X, Y and Z all homed
  std::optional<probe::Xyz> travel;            // $130 to $132
  std::optional<double> homing_pull_off;       // $27
  std::optional<machine::MachineSpace> space;  // where the controller puts each axis, once told
  machine::ControllerKind kind = machine::ControllerKind::Grbl;
};

}  // namespace vemro::probing

namespace vemro::probe {

// A position reference or a position check, with the touch-block run that
// measures it. The owner reads the machine for each step:
//   prepare_reference: probing::ready_position, then prepare_reference();
//   prepare:           probing::ready_position, the link's reference
//                      context, then prepare();
//   start:             probing::ready_position, take the confirmation, then
//                      begin() and, as ProbeSession::request_start says,
//                      session().start() with the machine's state and
//                      position;
// then it runs session() like any touch-block run, with every step started
// by continue_all(), and calls finish() after every batch of events.
class PositionCheck {
 public:
  using Outcome = std::variant<std::monostate, profiles::PositionReference, position_check::DeviationReport>;

  // A run that takes a new reference from `start`.
  static std::expected<PositionCheck, machine::CommandError> prepare_reference(const ProbeBlock& block,
                                                                               std::span<const Axis> axes,
                                                                               double tool_diameter, const Xyz& start);
  // A run that probes again from the reference's start point and compares.
  static std::expected<PositionCheck, machine::CommandError> prepare(const profiles::PositionReference& reference,
                                                                     double threshold,
                                                                     const probing::ReferenceContext& context);

  // Drops the last outcome, marks the check started and asks its run to
  // probe every step.
  std::expected<bool, machine::CommandError> begin();
  // The run's first step was refused: the check is not started.
  void start_refused() { started_ = false; }
  // Once the run is done: the new reference, or the report of the check.
  void finish();

  ProbeSession& session() { return session_; }
  const ProbeSession& session() const { return session_; }
  const Outcome& outcome() const { return outcome_; }
  // The kept reference of a check; none for a reference run.
  const std::optional<profiles::PositionReference>& reference() const { return reference_; }
  double threshold() const { return threshold_; }
  bool started() const { return started_; }

 private:
  PositionCheck(ProbePlan plan, std::optional<profiles::PositionReference> reference, double threshold)
      : session_(std::move(plan)), reference_(std::move(reference)), threshold_(threshold) {}

  ProbeSession session_;
  std::optional<profiles::PositionReference> reference_;
  double threshold_ = position_check::kDefaultThreshold;
  bool started_ = false;
  Outcome outcome_;
};

}  // namespace vemro::probe
