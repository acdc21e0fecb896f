/*
 * Turns the station's sessions, settings findings, card listing and interrupted-job summary into
 * one JSON state object. Station::write_state is the entry point: it reads the station's members
 * and passes each one that is present to a builder, which returns a self-contained JSON value. The
 * probe, grid and position builders share the phase names and the rule that message text appears
 * only after a failure. Absent sessions, reports and summaries become null, so their keys stay
 * present. Nothing here changes the sessions or the station; only the JSON object passed in is
 * written.
 */
#include "station/station_state.hpp"

#include <nlohmann/json.hpp>

#include "codec/station_payloads.hpp"
#include "probe/height_map.hpp"
#include "protocol/json_values.hpp"
#include "station/station.hpp"

namespace vemro::station {

namespace {

using Value = nlohmann::json;
using vue::number_or_null;

std::string_view phase_name(probe::ProbePhase phase) {
  switch (phase) {
    case probe::ProbePhase::Ready: return "ready";
    case probe::ProbePhase::Running: return "running";
    case probe::ProbePhase::Done: return "done";
    case probe::ProbePhase::Failed: return "failed";
  }
  // Reached only if the value matches none of the enumerators above; such a value reads as
  // "ready".
  return "ready";
}

// Adds one entry per step in plan order, so an axis that appears in two steps is listed twice.
Value plan_axes(const probe::ProbePlan& plan) {
  Value axes = Value::array();
  for (const auto& step : plan.steps) axes.push_back(codec::to_value(step.axis));
  return axes;
}

// Text held by a session in any other phase is dropped, so a non-null message always means
// failure.
Value message_of(probe::ProbePhase phase, const std::string& message) {
  return phase == probe::ProbePhase::Failed ? Value(message) : Value(nullptr);
}

// The row always has N entries, so a reader can rely on position: an array with only its second
// value set still puts that value at index 1.
template <std::size_t N>
Value optional_numbers(const std::array<std::optional<double>, N>& values) {
  Value row = Value::array();
  for (const auto& value : values) row.push_back(number_or_null(value));
  return row;
}

Value pair(const std::array<double, 2>& xy) { return Value::array({number_or_null(xy[0]), number_or_null(xy[1])}); }

Value report_json(const position_check::DeviationReport& report) {
  return {{"deviation", optional_numbers(report.deviation)},
          {"worst", number_or_null(report.worst)},
          {"threshold", number_or_null(report.threshold)},
          {"lost", report.lost},
          {"summary", report.message},
          {"advice", report.advice}};
}

// Anything other than Blocking is reported as "warning", so a new severity level would need its
// own case here. A finding without a fix still carries the key, set to null.
Value finding_rows(const std::vector<machine::StationFinding>& findings) {
  Value rows = Value::array();
  for (const auto& finding : findings) {
    rows.push_back({{"setting", finding.setting},
                    {"severity", finding.severity == machine::StationFinding::Blocking ? "blocking" : "warning"},
                    {"message", finding.message},
                    {"align_profile", finding.align_profile},
                    {"fix", finding.fix ? Value{{"setting", finding.fix->setting}, {"value", finding.fix->value}}
                                        : Value(nullptr)}});
  }
  return rows;
}

Value card_rows(const std::vector<machine::CardFile>& files) {
  Value rows = Value::array();
  for (const auto& file : files) rows.push_back({{"name", file.name}, {"size", vue::value_or_null(file.size)}});
  return rows;
}

Value interrupted_json(const InterruptionSummary& summary) {
  return {{"acked", summary.acked},
          {"file", summary.file},
          {"heights", JobHeights::to_json(summary.heights)},
          {"line_count", summary.line_count},
          {"reason", summary.reason},
          {"start_again", summary.start_again},
          {"suggested_line", summary.suggested_line},
          {"total", summary.total}};
}

}  // namespace

// "running" and "next" are never both set: the first needs the Running phase, the second needs any
// other phase.
Value probe_json(const probe::ProbeSession& session) {
  const probe::ProbePhase phase = session.phase();
  const auto& steps = session.plan().steps;
  const bool running = phase == probe::ProbePhase::Running;
  Value done = Value::array();
  for (const auto axis : session.done_axes()) done.push_back(codec::to_value(axis));
  const auto current = session.running_axis();
  Value next(nullptr);
  // The count of finished steps doubles as the index of the following one. With three steps and
  // one done, this picks steps[1]; with all three done, the bounds test fails and next stays null.
  if (!running && session.steps_done() < steps.size()) next = codec::to_value(steps[session.steps_done()].axis);
  std::array<std::optional<double>, 3> origin{};
  // Until the phase is Done and an outcome exists, origin stays three empty values, so no partial
  // result is published.
  if (phase == probe::ProbePhase::Done && session.outcome()) origin = session.outcome()->values;
  return {{"phase", phase_name(phase)},
          {"axes", plan_axes(session.plan())},
          {"done", std::move(done)},
          {"running", running && current ? codec::to_value(*current) : Value(nullptr)},
          {"next", std::move(next)},
          {"origin", optional_numbers(origin)},
          {"message", message_of(phase, session.message())}};
}

Value grid_json(const probe::GridSession& session) {
  const probe::ProbePhase phase = session.phase();
  const auto& plan = session.plan();
  Value points = Value::array();
  for (const auto& xy : plan.points_xy()) points.push_back(pair(xy));
  Value contacts = Value::array();
  for (const double z : session.heights()) contacts.push_back(number_or_null(z));
  const std::size_t done = session.heights().size();
  return {{"phase", phase_name(phase)},
          {"spec", codec::to_value(plan.spec)},
          {"total", plan.size()},
          {"done", done},
          {"current", phase == probe::ProbePhase::Running ? Value(done) : Value(nullptr)},
          {"points", std::move(points)},
          {"contacts", std::move(contacts)},
          {"message", message_of(phase, session.message())},
          {"map", session.map() ? leveling::to_value(*session.map()) : Value(nullptr)}};
}

// Covers both uses of a position check: taking a reference, and comparing against one supplied
// beforehand. Whether check.reference() is set decides the goal.
Value position_json(const probe::PositionCheck& check) {
  const probe::ProbeSession& run = check.session();
  probe::ProbePhase phase = run.phase();
  // A check can be started while its inner session is still Ready; it is shown as running so that
  // readers don't take it for idle.
  if (phase == probe::ProbePhase::Ready && check.started()) phase = probe::ProbePhase::Running;
  Value done = Value::array();
  for (const auto axis : run.done_axes()) done.push_back(codec::to_value(axis));
  Value reference(nullptr);
  Value report(nullptr);
  if (check.reference()) {
    reference = codec::to_value(*check.reference());
  } else if (const auto* taken = std::get_if<profiles::PositionReference>(&check.outcome())) {
    reference = codec::to_value(*taken);
  }
  if (const auto* compared = std::get_if<position_check::DeviationReport>(&check.outcome())) {
    report = report_json(*compared);
  }
  return {{"phase", phase_name(phase)},
          {"goal", check.reference() ? "check" : "reference"},
          {"axes", plan_axes(run.plan())},
          {"done", std::move(done)},
          {"message", message_of(phase, run.message())},
          {"reference", std::move(reference)},
          {"report", std::move(report)}};
}

Value calibration_json(const calibration::CalibrationReport& report) {
  Value writes = Value::array();
  // The order of report.writes is kept, and each write's number goes out under the "setting" key,
  // the same key finding_rows uses.
  for (const auto& write : report.writes) writes.push_back({{"setting", write.number}, {"value", write.value}});
  return {{"scale", optional_numbers(report.scale)},
          {"tool_diameter", number_or_null(report.tool_diameter)},
          {"squareness_deg", number_or_null(report.squareness_deg)},
          {"squareness_per_100", number_or_null(report.squareness_per_100)},
          {"depth_error", number_or_null(report.depth_error)},
          {"steps_per_mm", optional_numbers(report.steps_per_mm)},
          {"writes", std::move(writes)},
          {"findings", report.findings}};
}

// Assigns its own keys and leaves any others in state untouched, so state must be an object or
// null for the string indexing to work.
void Station::write_state(Value& state) const {
  state["probe"] = probe_ ? probe_json(*probe_) : Value(nullptr);
  state["grid"] = grid_ ? grid_json(*grid_) : Value(nullptr);
  state["position"] = position_ ? position_json(*position_) : Value(nullptr);
  state["settings_findings"] = finding_rows(findings_);
  state["settings_revision"] = settings_revision_;
  state["tool_setter"] = tool_setter_.has_value();
  // facts_ is tested before it is read, here and below; without facts these flags are false and
  // the file list is an empty array, not null.
  state["settings_ready"] = settings_ready_ && facts_ && facts_->travel_known;
  state["homing_enabled"] = facts_ && facts_->homing_enabled;
  state["sd_card"] = facts_ && facts_->sd_card;
  state["sd_files"] = facts_ ? card_rows(facts_->sd_files) : Value::array();
  const auto& interrupted = records_.interrupted();
  // Two levels can be empty: there may be no interrupted record, or a record without a summary.
  // Both give null.
  state["interrupted"] = interrupted && interrupted->summary ? interrupted_json(*interrupted->summary) : Value(nullptr);
}

}  // namespace vemro::station
