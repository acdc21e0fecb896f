#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/shared_text.hpp"

// The record of a job that did not complete, kept so that it can be resumed
// from a chosen line: what the job was (file, G-code, tools, heights), how
// far the controller got, and, once it has stopped, why. On disk it is
// "job.json" beside the G-code "job.nc" (and "job-avant.nc", the part of
// an earlier run that the job counts as done).
namespace vemro::station {

// The heights a job was started with (work Z, mm; feed in mm/min).
struct JobHeights {
  double safe_z = 0;
  double material_top = 0;
  double plunge_feed = 0;

  // An object whose three keys are all finite numbers; none otherwise.
  static std::optional<JobHeights> read(const nlohmann::json& value);
  // The object with its keys sorted, a value that is not finite as null;
  // null for no heights.
  static nlohmann::json to_json(const std::optional<JobHeights>& heights);

  bool operator==(const JobHeights&) const = default;
};

struct ToolDiameter {
  std::uint32_t number = 0;
  std::string name;
  double diameter = 0;  // mm
  // What the job was planned to cut with the tool, which a resumed job
  // carries on for the tool's wear; 0 when the start did not tell.
  double cut_time = 0;    // s
  double cut_length = 0;  // mm

  // The tool as job.json lists it. A cut is written only when there is
  // one, so that a record of tools without cuts reads as it always did.
  nlohmann::json to_json() const;

  bool operator==(const ToolDiameter&) const = default;
};

// What the user is shown of an interrupted job.
struct InterruptionSummary {
  std::optional<JobHeights> heights;
  std::string file;
  std::string reason;
  std::uint64_t acked = 0;
  std::uint64_t total = 0;
  std::uint64_t line_count = 0;      // lines of the G-code text
  std::uint32_t suggested_line = 1;  // 1-based line of the G-code text
  // No line of the job can be resumed from: it must start again from the
  // beginning (the suggested line is then 1).
  bool start_again = false;
  bool operator==(const InterruptionSummary&) const = default;
};

struct InterruptedJob {
  static constexpr std::string_view kFormat = "vemro-job-interrompu";
  static constexpr std::uint32_t kDefaultMargin = 128;

  std::optional<JobHeights> heights;
  std::optional<std::uint64_t> last_write_ms;  // link clock, last job.json queued
  std::optional<InterruptionSummary> summary;  // once interrupted
  std::string file;
  base::SharedText gcode;  // shared with the start's request and the files written, not copied
  std::vector<ToolDiameter> tools;
  std::optional<std::string> executed;
  std::uint64_t total = 0;
  std::uint64_t acked = 0;                 // the most lines seen acknowledged
  std::uint64_t acked_written = 0;         // acked at the last job.json queued
  std::optional<double> duration_written;  // duration_s at the last job.json queued
  std::uint32_t margin = kDefaultMargin;   // the controller's planner blocks
  bool tool_changes = true;
  bool optional_stops = true;
  // The job's start line in the journal ("job") and how long the job had
  // run when the record was last written ("duration_s"): with them the
  // journal can be told how the job ended when the hub stopped before it
  // could. Written only when known, so that a record without them reads
  // and writes as it always did.
  std::optional<std::uint64_t> journal_job;
  std::optional<double> duration_s;
  // The G-code's size in bytes as job.nc was written beside the record
  // ("gcode_bytes"), so that a job.nc cut short reads as damaged rather
  // than as a shorter job. A record without it reads as it always did.
  std::optional<std::uint64_t> gcode_bytes;

  // The job.json text: one compact line, keys sorted, no final line feed;
  // "reason" is null while the job runs.
  static std::string write(const InterruptedJob& job, std::optional<std::string_view> reason);

  // The record of the three files, concluded with the reason it holds (or
  // the hub-stopped reason when it was written while the job ran); none
  // when job.json is not such a record.
  static std::optional<InterruptedJob> read(std::string_view record, base::SharedText gcode,
                                            std::optional<std::string> executed);

  // The record with its summary: the line suggested for the resume and the
  // G-code's line count.
  static InterruptedJob conclude(InterruptedJob job, std::string reason);

  bool operator==(const InterruptedJob&) const = default;
};

// Lines of a text: each "\n" ends one, and a last line without one counts.
std::uint64_t count_lines(std::string_view text);

// The most a job's name (its trimmed "file") may hold, a file name's usual
// limit: the name stands in every status, view and list of jobs while the
// job is known, and in its journal lines.
inline constexpr std::size_t kMaxJobNameBytes = 255;

// The file name of a job resumed at `line`: "piece.nc" at 120 gives
// "piece-reprise-120.nc"; a name whose last dot is its first character or
// lies in a folder part gets the suffix at its end. The result holds at
// most kMaxJobNameBytes, the stem cut to make room for the suffix.
std::string resume_file_name(std::string_view name, std::uint32_t line);

// Reasons in the language of the moment.
std::string reason_link_closed();  // the hub closed the link while the job ran
std::string reason_hub_stopped();  // job.json written while the job ran
std::string reason_unknown();      // ended uncompleted with no reason recorded

}  // namespace vemro::station
