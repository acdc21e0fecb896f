/*
 * Turns the finished reports of a dry run and a started job, and the recorded moves of a simulated
 * machine, into JSON answers, only reading its inputs and passing values that may be missing
 * through helpers that can give null.
 */
#include "protocol/check_answers.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "checks/preflight_report.hpp"
#include "machine/job_control.hpp"
#include "protocol/json_values.hpp"

namespace vemro::preflight {

namespace {

using Value = nlohmann::json;

Value zones_json(const keepout::KeepOutVerdict& verdict) {
  return {{"verdict", keepout::outcome_word(verdict.outcome())},
          {"active", verdict.active},
          {"off", verdict.off},
          {"assumed_radius", vue::number_or_null(verdict.assumed_radius)},
          {"problem", vue::value_or_null(verdict.problem())}};
}

}  // namespace

Value write_reply(const PreflightReport& report) {
  Value findings = Value::array();
  for (const PreflightFinding& finding : report.findings) {
    findings.push_back({{"severity", finding.is_blocking() ? "blocking" : "warning"},
                        {"line", vue::value_or_null(finding.line)},
                        {"message", finding.message}});
  }
  return {{"ok", report.ok()},
          {"tool_changes", report.tool_changes},
          {"zones", zones_json(report.keep_out)},
          {"findings", std::move(findings)}};
}

}  // namespace vemro::preflight

namespace vemro::vue {

nlohmann::json trace_json(std::uint64_t first, std::span<const TraceSegment> kept, std::uint64_t from) {
  const std::uint64_t count = first + kept.size();
  // `from` is first held to the end, then raised to the oldest kept index, so `start - first` can
  // neither wrap below zero nor pass the end of the span. With `first` 100 and 50 segments kept,
  // `from` 20 gives 100 (all that is kept) and `from` 999 gives 150 (an empty list).
  const std::uint64_t start = std::max(std::min(from, count), first);
  nlohmann::json numbers = nlohmann::json::array();
  for (const TraceSegment& segment : kept.subspan(start - first)) {
    for (double v : segment.from) numbers.push_back(number_or_null(v));
    for (double v : segment.to) numbers.push_back(number_or_null(v));
    numbers.push_back(static_cast<double>(segment.kind));
  }
  // A client that sends `next` back as `from` gets just the segments recorded since.
  return {{"segments", std::move(numbers)}, {"next", count}};
}

nlohmann::json job_stops_json(const machine::JobStartReport& report) {
  nlohmann::json warnings = nlohmann::json::array();
  // The line is unpacked but does not reach the answer; the message goes out alone.
  for (const auto& [line, message] : report.warnings) warnings.push_back(message);
  return {{"lines", report.lines}, {"stops", report.stops}, {"warnings", std::move(warnings)}};
}

}  // namespace vemro::vue
