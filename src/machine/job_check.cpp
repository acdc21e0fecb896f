/*
 * Turns a job's text into a loaded program plus its dry-run report, stopping before the dry run
 * when loading fails or finds no lines.
 */
#include "machine/job_check.hpp"

#include <utility>

#include "checks/preflight.hpp"

namespace vemro::machine {

// Two bases that differ only in position_unreported or controller_unread compare equal.
bool JobCheckBasis::operator==(const JobCheckBasis& other) const {
  return snapshot == other.snapshot && pause_at_tool_changes == other.pause_at_tool_changes &&
         pause_at_optional_stops == other.pause_at_optional_stops && board_runs_file == other.board_runs_file &&
         size_limit == other.size_limit;
}

CheckedJob check_job(std::string_view text, const JobCheckBasis& basis, const preflight::JobCheckRequest& request) {
  // The result starts as the EmptyJob refusal, so the return for a program of zero lines needs no
  // assignment.
  CheckedJob checked{basis, request, std::unexpected(CommandError(CommandError::EmptyJob)), {}, {}};
  auto program = JobProgram::load(text, basis.pause_at_tool_changes, basis.pause_at_optional_stops, basis.size_limit);
  // The loader says what is wrong ("job too large"): the user is told.
  if (!program) {
    checked.program = std::unexpected(CommandError::invalid_value(std::move(program.error())));
    return checked;
  }
  if (program->line_count() == 0) return checked;
  checked.program = std::move(*program);
  checked.report = preflight::dry_run(text, basis.snapshot, request);
  // Copied because `text` is only a view of the caller's buffer.
  if (basis.board_runs_file) checked.board_text = std::string(text);
  return checked;
}

}  // namespace vemro::machine
