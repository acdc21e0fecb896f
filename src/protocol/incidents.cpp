/*
 * Turns the alarms, errors and startup-line notices of a status copy into explained incidents for
 * clients. incidents_from_events walks the copy's events in order, asks fault_context what the
 * machine was doing at each alarm or error, and passes the explanation to incident_json, which
 * numbers it. The tracker carries what one copy cannot tell: commands accepted earlier, the
 * previous copy's job, and whether an alarm was already explained. Copies have to come once each
 * and in order, since a pass changes the tracker.
 */
#include "protocol/incidents.hpp"

#include <nlohmann/json.hpp>

namespace vemro::vue {

namespace {

using Value = nlohmann::json;
using machine::FaultContext;
using machine::GrblState;

// Within this long after a jog or go-to command, a fault counts as met while
// jogging even if the controller already reads idle.
constexpr std::uint64_t kMotionWindowMs = 2000;

}  // namespace

FaultContext fault_context(const IncidentTracker& tracker, const LinkStatus& copy, bool job, std::uint64_t now_ms) {
  if (job) return FaultContext::Job;
  if (tracker.probe_contacts_expected != 0 || tracker.station_busy) return FaultContext::Probing;
  const GrblState::Kind state = copy.grbl_state.kind;
  if (state == GrblState::Home || tracker.homing_requested) return FaultContext::Homing;
  if (state == GrblState::Jog || copy.continuous_jog) return FaultContext::Jogging;
  if (tracker.last_motion_ms) {
    // A motion stamped later than now_ms counts as 0 ms ago, where the unsigned subtraction would
    // wrap to a huge age. With a motion at 5000, a fault at 6999 reads as jogging and one at 7000
    // does not.
    const std::uint64_t since = now_ms > *tracker.last_motion_ms ? now_ms - *tracker.last_motion_ms : 0;
    if (since < kMotionWindowMs) return FaultContext::Jogging;
  }
  return FaultContext::None;
}

std::vector<Value> incidents_from_events(IncidentTracker& tracker, const LinkStatus& copy, std::uint64_t now_ms) {
  namespace ev = machine::event;
  std::vector<Value> incidents;
  const bool shows_job = copy.job_file.has_value();
  bool held_alarm = false;
  for (const LinkEvent& link_event : copy.events) {
    const auto* wrapped = std::get_if<link_event::Machine>(&link_event);
    if (wrapped == nullptr) continue;
    const machine::MachineEvent& event = wrapped->event;
    if (std::holds_alternative<ev::ControllerGreeted>(event)) {
      tracker.homing_requested = false;
      tracker.probe_contacts_expected = 0;
    } else if (const auto* alarm = std::get_if<ev::Alarm>(&event)) {
      // The copy that brings the alarm may no longer show the job it ended, so the previous copy's
      // mark counts too.
      const bool job = tracker.job_was_running || shows_job;
      // Worked out before the marks are cleared below; in the other order an alarm met while
      // probing or homing could lose its context.
      const FaultContext context = fault_context(tracker, copy, job, now_ms);
      incidents.push_back(
          incident_json(tracker, machine::diagnostics::describe_alarm(copy.firmware, alarm->code, context)));
      tracker.alarm_explained = true;
      tracker.homing_requested = false;
      tracker.probe_contacts_expected = 0;
      held_alarm = true;
    } else if (const auto* error = std::get_if<ev::Error>(&event)) {
      // error:9 is the controller's "locked by an alarm": the alarm's own
      // incident already says it.
      if (error->code == 9 && tracker.alarm_explained) continue;
      const bool job = tracker.job_was_running || error->job_line || shows_job;
      const FaultContext context = fault_context(tracker, copy, job, now_ms);
      incidents.push_back(incident_json(tracker, machine::diagnostics::describe_error(error->code, context)));
    } else if (std::holds_alternative<ev::ProbeResult>(event)) {
      // Stops at 0, because the count is unsigned and would wrap to 255 on a contact that was not
      // expected.
      if (tracker.probe_contacts_expected > 0) --tracker.probe_contacts_expected;
    } else if (std::holds_alternative<ev::Homed>(event)) {
      tracker.homing_requested = false;
    } else if (const auto* startup = std::get_if<ev::StartupLineMoves>(&event)) {
      incidents.push_back(
          incident_json(tracker, machine::diagnostics::describe_startup_line(startup->line, startup->index)));
    }
  }
  const GrblState::Kind state = copy.grbl_state.kind;
  // An alarm event can come in a copy whose state does not read Alarm, so the mark outlives that
  // copy. A later copy out of alarm clears it, and error 9 makes incidents again.
  if (!held_alarm && state != GrblState::Alarm) tracker.alarm_explained = false;
  if (state == GrblState::Home && tracker.homing_requested) {
    // Idle ends the request only after Home was seen, so an Idle copy taken before the cycle
    // begins leaves the request standing.
    tracker.homing_seen = true;
  } else if (tracker.homing_requested && tracker.homing_seen && state == GrblState::Idle) {
    tracker.homing_requested = false;
  }
  // Set last, because the events above need the previous copy's value.
  tracker.job_was_running = shows_job;
  return incidents;
}

Value incident_json(IncidentTracker& tracker, const machine::FaultExplanation& explanation) {
  ++tracker.incidents;
  Value incident = fault_explanation_json(explanation);
  incident["id"] = tracker.incidents;
  // Replaces the plain action names written by fault_explanation_json with rows that carry a label
  // too.
  incident["actions"] = action_rows(explanation.actions);
  return incident;
}

Value fault_explanation_json(const machine::FaultExplanation& explanation) {
  Value actions = Value::array();
  for (machine::RecoveryAction action : explanation.actions) actions.push_back(machine::recovery_action_name(action));
  const auto kind = [&] {
    switch (explanation.kind) {
      case machine::FaultKind::Alarm: return "alarm";
      case machine::FaultKind::Error: return "error";
      case machine::FaultKind::StartupLine: return "startup_line";
    }
    return "error";
  };
  return {{"kind", kind()},
          {"code", explanation.code},
          {"title", explanation.title},
          {"cause", explanation.cause},
          {"steps", explanation.steps},
          {"actions", std::move(actions)},
          {"position_lost", explanation.position_lost}};
}

Value action_rows(std::span<const machine::RecoveryAction> actions) {
  Value rows = Value::array();
  for (machine::RecoveryAction action : actions) {
    rows.push_back(
        {{"action", machine::recovery_action_name(action)}, {"label", machine::recovery_action_label(action)}});
  }
  return rows;
}

}  // namespace vemro::vue
