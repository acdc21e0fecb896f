/*
 * Prepares and closes a touch-block run that either records a position reference or measures a
 * kept one again. ready_position() turns a machine snapshot into the probing start point or a
 * refusal; one of the two prepare functions then builds a plan and hands it to the ProbeSession
 * held inside. begin() asks that session to run every step, and finish() converts its outcome once
 * the phase is Done. Whether reference_ holds a value decides there between storing the
 * measurement and comparing it.
 */
#include "probe/position_check_run.hpp"

#include "i18n/text.hpp"
#include "probe/tool_setter.hpp"

namespace vemro::probing {

namespace {

using machine::CommandError;
using machine::GrblState;

CommandError refusal(std::string_view french, std::string_view english) {
  return CommandError::text_of(i18n::text_string(french, english));
}

}  // namespace

std::expected<probe::Xyz, CommandError> ready_position(const PositionSnapshot& snapshot) {
  // An alarm is also a state other than Idle, so it is tested first to keep its own error.
  if (snapshot.state.kind == GrblState::Alarm) return std::unexpected(CommandError(CommandError::Alarm));
  if (snapshot.state.kind != GrblState::Idle) return std::unexpected(CommandError::not_idle(snapshot.state));
  if (snapshot.spindle_speed > 0) {
    return std::unexpected(
        refusal("la broche tourne : arrêtez-la avant de palper", "the spindle is running: stop it before probing"));
  }
  // An idle machine can still show a position from before its last command, and a plan built on
  // that would start from the wrong point.
  if (!snapshot.ready) {
    return std::unexpected(
        refusal("position pas encore relue : attendez que la machine soit au repos, puis recommencez",
                "position not read back yet: wait for the machine to be idle, then try again"));
  }
  if (!snapshot.machine_position) return std::unexpected(CommandError::text_of(probe::position_unknown_text()));
  return *snapshot.machine_position;
}

}  // namespace vemro::probing

namespace vemro::probe {

namespace {

using machine::CommandError;

}  // namespace

std::expected<PositionCheck, CommandError> PositionCheck::prepare_reference(const ProbeBlock& block,
                                                                            std::span<const Axis> axes,
                                                                            double tool_diameter, const Xyz& start) {
  auto plan = position_check::measure_plan(block, axes, tool_diameter, start);
  if (!plan) return std::unexpected(CommandError::text_of(std::move(plan.error())));
  // With no reference, finish() stores the measurement itself; the threshold just fills the field,
  // since that path does not compare.
  return PositionCheck(std::move(*plan), std::nullopt, position_check::kDefaultThreshold);
}

std::expected<PositionCheck, CommandError> PositionCheck::prepare(const profiles::PositionReference& reference,
                                                                  double threshold,
                                                                  const probing::ReferenceContext& context) {
  if (!context.homed) {
    return std::unexpected(CommandError::text_of(
        i18n::text_string("faites d'abord la prise d'origine : le retour au point de référence se fait en "
                          "coordonnées machine",
                          "home the machine first: the return to the reference point uses machine coordinates")));
  }
  // The reference point must lie where the controller puts each axis, and
  // the tool goes back to it at the top of Z: on a board counting from 0 up,
  // or FluidNC homing Z to its own mpos_mm, "below 0" is not the machine.
  // Without a reported travel (a board behind a translator) there is nothing
  // to check it against.
  double lift = lift_height(context.homing_pull_off);
  if (context.space) {
    for (std::size_t axis = 0; axis < 3; ++axis) {
      const double at = reference.start[axis];
      const machine::AxisSpan& span = (*context.space)[axis];
      // Both ends of the span are accepted. The negated form also refuses a NaN coordinate, for
      // which either comparison is false.
      if (!(at >= span.low && at <= span.high)) {
        return std::unexpected(
            CommandError::text_of(i18n::text_string("référence prise hors de la course de cette machine : refaites-la",
                                                    "reference taken outside this machine's travel: take it again")));
      }
    }
    lift = machine::planned_z_top(*context.space, context.homing_pull_off);
  } else if (context.travel) {
    // A travel without the axis spans does not tell where the axes lie, so the check is refused
    // instead of going on with the fallback lift.
    return std::unexpected(CommandError::text_of(machine::unknown_space_text(context.kind)));
  }
  auto plan = position_check::check_plan(reference, lift);
  if (!plan) return std::unexpected(CommandError::text_of(std::move(plan.error())));
  return PositionCheck(std::move(*plan), reference, threshold);
}

std::expected<bool, CommandError> PositionCheck::begin() {
  // finish() fills an empty outcome and leaves any other alone, so the old one has to go before
  // the run starts.
  outcome_ = std::monostate{};
  started_ = true;
  return session_.request_start(true);
}

void PositionCheck::finish() {
  // The owner calls this after every batch of events: it does nothing until the run is Done, and
  // converts the result once. A failed run leaves the outcome empty.
  if (!std::holds_alternative<std::monostate>(outcome_) || session_.phase() != ProbePhase::Done) return;
  const auto& result = session_.outcome();
  if (!result) return;
  auto measured = position_check::from_results(session_.plan(), *result);
  if (reference_) {
    outcome_ = position_check::compare(*reference_, measured, threshold_);
  } else {
    outcome_ = std::move(measured);
  }
}

}  // namespace vemro::probe
