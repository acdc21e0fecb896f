#include "station/resume_answer.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "checks/resume.hpp"
#include "protocol/json_values.hpp"

namespace vemro::station {

namespace {

using Value = nlohmann::json;

// What the job counts as done: the earlier run's part, then the lines
// before the resume line. Only a job with tools keeps it, for its wear.
Value executed_json(const InterruptedJob& job, std::uint32_t line) {
  if (job.tools.empty()) return nullptr;
  std::string text = job.executed.value_or("");
  if (!text.empty() && !text.ends_with('\n')) text += '\n';
  const std::uint32_t suggested = job.summary ? job.summary->suggested_line : 1;
  text += resume::executed_text(job.gcode, line, suggested);
  return text;
}

// The job's tools, each with the share of its planned cut that its own
// lines after the resume point make: the resumed job's journal counts that
// share for the tool's wear, the interrupted job having counted what it did.
Value tool_rows(const InterruptedJob& job, std::uint32_t line) {
  std::vector<std::uint32_t> numbers;
  for (const auto& tool : job.tools) numbers.push_back(tool.number);
  const std::vector<double> shares = resume::tool_shares_from(job.gcode, line, numbers);
  Value rows = Value::array();
  for (std::size_t i = 0; i < job.tools.size(); ++i) {
    ToolDiameter remaining = job.tools[i];
    remaining.cut_time *= shares[i];
    remaining.cut_length *= shares[i];
    rows.push_back(remaining.to_json());
  }
  return rows;
}

}  // namespace

std::expected<Value, std::string> resume_answer(const InterruptedJob& job, const vue::cmd::ResumePlan& request) {
  if (job.heights && request.safe_z < job.heights->material_top + 1 - 1e-9) {
    resume::ResumeRefusal refusal{.kind = resume::ResumeRefusal::Kind::SafeHeightTooLow,
                                  .safe_z = request.safe_z,
                                  .material_top = job.heights->material_top};
    return std::unexpected(refusal.text());
  }
  const resume::ResumeRequest wanted{
      .line = std::max<std::uint32_t>(request.line, 1),
      .pass_start = request.pass_start,
      .safe_z = request.safe_z,
      .material_top = request.material_top,
      .plunge_feed = std::isfinite(request.plunge_feed) ? std::max(request.plunge_feed, 1.0) : 300.0,
      .spindle_delay = std::isfinite(request.spindle_delay) ? std::max(request.spindle_delay, 0.0) : 0.0,
  };
  auto plan = resume::build_plan(job.gcode, wanted);
  if (!plan) return std::unexpected(plan.error().text());
  Value start_job = {{"file", resume_file_name(job.file, plan->line)},
                     {"lines", count_lines(plan->gcode)},
                     {"gcode", plan->gcode},
                     {"tools", tool_rows(job, plan->line)},
                     {"heights", JobHeights::to_json(job.heights)},
                     {"material_top", vue::number_or_null(request.material_top)},
                     {"executed", executed_json(job, plan->line)},
                     {"resume", true}};
  return Value{{"line", plan->line},
               {"position", vue::position(plan->position)},
               {"remaining", plan->remaining},
               {"warnings", plan->warnings},
               {"job", std::move(start_job)}};
}

}  // namespace vemro::station
