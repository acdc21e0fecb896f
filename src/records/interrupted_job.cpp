/*
 * Turns a job that did not complete into its job.json text and back, and works out where it could
 * be resumed. write() sets down what the record holds; read() refuses the record over a wrong
 * format, file or line count, but falls back to defaults for the other keys. read() ends in
 * conclude(), which goes through the G-code to build the summary, so neither the suggested line
 * nor the line count is stored in the JSON. The G-code and the executed part travel outside the
 * JSON too, and the caller hands them to read().
 */
#include "records/interrupted_job.hpp"

#include <cmath>
#include <limits>

#include "base/utf8.hpp"
#include "checks/resume.hpp"
#include "i18n/text.hpp"
#include "json/value.hpp"
#include "platform/file_ops.hpp"
#include "usage/journal_entry.hpp"

namespace vemro::station {

namespace {

using json::Value;

// JSON has no NaN or infinity. The null written instead is not a number to finite_number(), so the
// value reads back as missing: one such height drops all the heights, one such diameter the whole
// tool list.
Value number_or_null(double value) { return std::isfinite(value) ? Value(value) : Value(nullptr); }

std::optional<double> finite_number(const Value& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number()) return std::nullopt;
  const double value = found->get<double>();
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

// Takes only what the parser holds as an unsigned integer: 12 passes, while -3, 12.0 and "12"
// count as absent.
std::optional<std::uint64_t> unsigned_number(const Value& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number_unsigned()) return std::nullopt;
  return found->get<std::uint64_t>();
}

// A planned cut: 0 when absent (a record written before cuts were kept)
// or when it is not a finite number of at least 0.
double cut_or_zero(const Value& tool, const char* key) {
  const auto value = finite_number(tool, key);
  return value && *value >= 0 ? *value : 0.0;
}

// Every element an object with a 32-bit "number", a string "name" and a
// finite "diameter"; one element that does not read empties the list.
std::vector<ToolDiameter> read_tools(const Value& record) {
  const auto found = record.find("tools");
  if (found == record.end() || !found->is_array()) return {};
  std::vector<ToolDiameter> tools;
  for (const Value& element : *found) {
    if (!element.is_object()) return {};
    const auto number = unsigned_number(element, "number");
    const auto name = element.find("name");
    const auto diameter = finite_number(element, "diameter");
    // The range is checked before the cast below, which would otherwise turn 4294967296 into tool
    // 0.
    if (!number || *number > std::numeric_limits<std::uint32_t>::max() || name == element.end() || !name->is_string() ||
        !diameter) {
      return {};
    }
    tools.push_back(ToolDiameter{static_cast<std::uint32_t>(*number), name->get<std::string>(), *diameter,
                                 cut_or_zero(element, "cut_time"), cut_or_zero(element, "cut_length")});
  }
  return tools;
}

// Only a literal false turns the flag off; a missing key or a value of another type leaves it on,
// which matches the defaults of InterruptedJob.
bool flag_or_true(const Value& record, const char* key) {
  const auto found = record.find(key);
  return found == record.end() || !found->is_boolean() || found->get<bool>();
}

}  // namespace

std::optional<JobHeights> JobHeights::read(const Value& value) {
  if (!value.is_object()) return std::nullopt;
  const auto safe_z = finite_number(value, "safe_z");
  const auto material_top = finite_number(value, "material_top");
  const auto plunge_feed = finite_number(value, "plunge_feed");
  if (!safe_z || !material_top || !plunge_feed) return std::nullopt;
  return JobHeights{*safe_z, *material_top, *plunge_feed};
}

Value JobHeights::to_json(const std::optional<JobHeights>& heights) {
  if (!heights) return Value(nullptr);
  Value object = Value::object();
  object["material_top"] = number_or_null(heights->material_top);
  object["plunge_feed"] = number_or_null(heights->plunge_feed);
  object["safe_z"] = number_or_null(heights->safe_z);
  return object;
}

Value ToolDiameter::to_json() const {
  Value element = Value::object();
  // The comparison is false for a NaN too, so the key is left out. cut_or_zero() reads an absent
  // key as 0, so a tool without cuts comes back equal to what was written.
  if (cut_length > 0) element["cut_length"] = number_or_null(cut_length);
  if (cut_time > 0) element["cut_time"] = number_or_null(cut_time);
  element["diameter"] = number_or_null(diameter);
  element["name"] = name;
  element["number"] = number;
  return element;
}

// acked_written, duration_written and last_write_ms only pace the rewrites of a running job and
// are not written; after read() they hold their defaults.
std::string InterruptedJob::write(const InterruptedJob& job, std::optional<std::string_view> reason) {
  Value tools = Value::array();
  for (const auto& tool : job.tools) {
    tools.push_back(tool.to_json());
  }
  Value record = Value::object();
  record["acked"] = job.acked;
  if (job.duration_s) record["duration_s"] = number_or_null(*job.duration_s);
  record["file"] = job.file;
  record["format"] = kFormat;
  if (job.gcode_bytes) record["gcode_bytes"] = *job.gcode_bytes;
  record["heights"] = JobHeights::to_json(job.heights);
  if (job.journal_job) record["job"] = *job.journal_job;
  record["margin"] = job.margin;
  record["optional_stops"] = job.optional_stops;
  record["reason"] = reason ? Value(std::string(*reason)) : Value(nullptr);
  record["tool_changes"] = job.tool_changes;
  record["tools"] = std::move(tools);
  record["total"] = job.total;
  return json::to_compact(record);
}

std::optional<InterruptedJob> InterruptedJob::read(std::string_view record_text, base::SharedText gcode,
                                                   std::optional<std::string> executed) {
  const auto parsed = json::parse_value(record_text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Value& record = *parsed;
  const auto format = record.find("format");
  if (format == record.end() || !format->is_string() || format->get_ref<const std::string&>() != kFormat) {
    return std::nullopt;
  }
  InterruptedJob job;
  // Tools that do not read cost the list, not the record; file, total and acked below are the keys
  // it cannot do without.
  job.tools = read_tools(record);
  const auto file = record.find("file");
  if (file == record.end() || !file->is_string()) return std::nullopt;
  job.file = file->get<std::string>();
  job.gcode = std::move(gcode);
  const auto total = unsigned_number(record, "total");
  const auto acked = unsigned_number(record, "acked");
  if (!total || !acked) return std::nullopt;
  job.total = *total;
  job.acked = *acked;
  job.tool_changes = flag_or_true(record, "tool_changes");
  job.optional_stops = flag_or_true(record, "optional_stops");
  // An absent margin keeps kDefaultMargin. One too large is clamped, so 5000000000 becomes
  // 4294967295 instead of losing its high bits in the cast.
  if (const auto margin = unsigned_number(record, "margin")) {
    job.margin =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(*margin, std::numeric_limits<std::uint32_t>::max()));
  }
  if (const auto heights = record.find("heights"); heights != record.end()) job.heights = JobHeights::read(*heights);
  job.journal_job = unsigned_number(record, "job");
  job.gcode_bytes = unsigned_number(record, "gcode_bytes");
  if (const auto duration = finite_number(record, "duration_s"); duration && *duration >= 0) job.duration_s = duration;
  job.executed = std::move(executed);
  const auto reason = record.find("reason");
  // A null reason means that the record was last written while the job ran, so nothing could say
  // why it stopped. The text for that case is worded at this moment, whereas a recorded reason
  // stays in the language it was written in.
  std::string why = reason != record.end() && reason->is_string() ? reason->get<std::string>() : reason_hub_stopped();
  return conclude(std::move(job), std::move(why));
}

// The job must arrive with its G-code and its last acked count, since the line count and the
// suggested line are computed from them here. The heights and the file name are copied, not moved,
// because the record keeps its own for a later write().
InterruptedJob InterruptedJob::conclude(InterruptedJob job, std::string reason) {
  InterruptionSummary summary;
  summary.heights = job.heights;
  summary.file = job.file;
  summary.reason = std::move(reason);
  summary.acked = job.acked;
  summary.total = job.total;
  summary.line_count = count_lines(job.gcode);
  // The offer is a line that a resume plan takes, or none at all.
  const std::optional<std::uint32_t> line = resume::resumable_line(
      job.gcode, resume::suggest_line(job.gcode, job.acked, job.tool_changes, job.optional_stops, job.margin));
  summary.suggested_line = line.value_or(1);
  summary.start_again = !line;
  job.summary = std::move(summary);
  return job;
}

// Gives 2 for "a\nb", 1 for "a\n" and 0 for an empty text, whose back() must not be read.
std::uint64_t count_lines(std::string_view text) {
  std::uint64_t lines = 0;
  for (const char c : text) lines += c == '\n' ? 1 : 0;
  if (!text.empty() && text.back() != '\n') ++lines;
  return lines;
}

std::string resume_file_name(std::string_view name, std::uint32_t line) {
  const std::size_t dot = name.rfind('.');
  const std::size_t slash = name.rfind('/');
  const std::string suffix = fmt::format("-reprise-{}", line);
  bool has_extension = dot != std::string_view::npos && dot != 0 && (slash == std::string_view::npos || slash < dot);
  const std::string_view extension = has_extension ? name.substr(dot) : std::string_view();
  // The resumed job is submitted under this name, which must stay within
  // the bound of a job's name: the stem gives way to the suffix, and an
  // extension too long to keep goes with it.
  if (suffix.size() + extension.size() > kMaxJobNameBytes) has_extension = false;
  // With the extension given up, the whole name is the stem and is cut from its end like any
  // other.
  const std::string_view stem = has_extension ? name.substr(0, dot) : name;
  const std::size_t room = kMaxJobNameBytes - suffix.size() - (has_extension ? extension.size() : 0);
  return fmt::format("{}{}{}", base::first_bytes(stem, room), suffix, has_extension ? extension : "");
}

// The wording comes from usage::EndReason, so a change of the text there also changes what new job
// records say.
std::string reason_link_closed() { return usage::EndReason::closed().detail; }

std::string reason_hub_stopped() {
  return i18n::text_string("Vemro s'est arrêté pendant le job", "Vemro stopped during the job");
}

std::string reason_unknown() { return usage::EndReason::unknown().detail; }

}  // namespace vemro::station
