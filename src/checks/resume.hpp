#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gcode/axes.hpp"

// Resuming an interrupted job from a chosen line: the resume point, a
// preamble that brings the machine into the program's state there by a safe
// path, and the rest of the program. Pure computation on texts.
namespace vemro::resume {

// The client's choices.
struct ResumeRequest {
  uint32_t line = 1;  // 1-based; 0 counts as 1
  // Move back to the start of the pass: the latest line before which the
  // tool was above the stock.
  bool pass_start = false;
  double safe_z = 0.0;         // mm, work Z for moves above the work
  double material_top = 0.0;   // mm, work Z of the top of the stock
  double plunge_feed = 300.0;  // mm/min; not finite gives 300, below 1 gives 1
  double spindle_delay = 0.0;  // s; not finite or negative gives 0
};

struct ResumePlan {
  uint32_t line = 1;  // where the program resumes (possibly moved forward)
  std::string gcode;  // preamble and rest, each line ended by "\n"
  std::vector<std::string> warnings;
  machine::Axes position{};  // mm, work coordinates, at the resume point
  uint64_t remaining = 0;    // command lines of the old program from the resume point on
};

struct ResumeRefusal {
  enum class Kind : uint8_t { NothingToResume, PositionUnknown, InverseTime, UnreadableLine, SafeHeightTooLow };
  Kind kind = Kind::NothingToResume;
  char axis = 'X';            // PositionUnknown
  uint64_t line = 0;          // UnreadableLine
  double safe_z = 0.0;        // SafeHeightTooLow
  double material_top = 0.0;  // SafeHeightTooLow

  // The refusal in the language of the moment.
  std::string text() const;
  bool operator==(const ResumeRefusal&) const = default;
};

std::expected<ResumePlan, ResumeRefusal> build_plan(std::string_view gcode, const ResumeRequest& request);

// The line the hub suggests for resuming a job whose controller acknowledged
// `acked` streamed lines: `margin` lines back (lines acknowledged may still
// sit in the planner), but never before the last pause that was reached. The
// flags are the job loader's (pause at tool changes, at optional stops).
uint32_t suggest_line(std::string_view gcode, uint64_t acked, bool tool_changes, bool optional_stops, uint64_t margin);

// The line to offer for resuming from `line` (1-based, 0 counts as 1): the
// line itself when a plan can resume there whatever the stock top; else the
// latest earlier line before which the position is known, since resuming
// earlier only runs again what already ran. None when no line up to `line`
// can be resumed from: the job must start again from the beginning.
std::optional<uint32_t> resumable_line(std::string_view gcode, uint32_t line);

// For each of `tools` (tool numbers), the part of its lines that a resume
// from `resume_line` runs again, from 0 to 1. A tool's lines run from a
// tool change that mounts it (the stops of the job loader: M6, or M0 after
// a new T word) to the next change; the lines before the first change are
// the mounted tool's, which stands for every listed tool that no change
// mounts. A tool without lines gets 0.
std::vector<double> tool_shares_from(std::string_view gcode, uint32_t resume_line, std::span<const uint32_t> tools);

// The lines before `resume_line`, so that their cuts count as done: lines
// before the suggested line are copied as they are; later ones (which may
// not have been cut) lose their comments, stops and tool words.
std::string executed_text(std::string_view gcode, uint32_t resume_line, uint32_t suggested_line);

// The line sets a work offset: G10 with L2 or L20 and a Z word.
bool line_sets_work_offset(std::string_view line);

// The units a line leaves the controller in: its last G21 or G20.
enum class LineUnits : uint8_t { Millimetres = 0, Inches = 1, Unchanged = 2 };
LineUnits line_units(std::string_view line);

}  // namespace vemro::resume
