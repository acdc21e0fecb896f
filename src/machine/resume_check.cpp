#include "machine/resume_check.hpp"

#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "checks/preflight.hpp"

namespace vemro::machine {

namespace {

using preflight::PreflightReport;
using preflight::Severity;

// The rest of the job from its modes, each line at its own line number so
// that findings name the lines of the file.
std::string rest_of_job(const JobProgram& program, std::size_t next_line, const gcode::ModalState& modal) {
  std::string rest = modal.preamble();
  if (modal.tool) rest += fmt::format(" T{}", *modal.tool);
  rest += '\n';
  std::uint64_t written = 1;
  for (std::size_t i = next_line; i < program.line_count(); ++i) {
    const std::uint32_t source = program.source_line(i);
    for (; written + 1 < source; ++written) rest += '\n';
    if (const JobStop* stop = program.stop_at(i)) {
      rest += stop->kind == JobStop::ToolChange ? "M6" : "M0";
    } else {
      rest += *program.line(i);
    }
    rest += '\n';
    ++written;
  }
  return rest;
}

// The zones entered, then the zones that cannot be vouched for, at the
// job's lines when `at_lines`.
void keep_out_findings(const PreflightReport& run, bool at_lines, PreflightReport& kept) {
  for (const auto& violation : run.keep_out.violations) {
    kept.push_unique(Severity::Blocking, at_lines ? violation.line : std::nullopt, violation.message);
  }
  for (const auto& doubt : run.keep_out.doubts) {
    kept.push_unique(Severity::Blocking, at_lines ? doubt.line : std::nullopt, doubt.message);
  }
}

// Widens `bounds` by those of a finished report.
void widen(preflight::JobBounds& bounds, const preflight::JobBounds& by) {
  if (!by.known) return;
  for (int axis = 0; axis < 3; ++axis) {
    bounds.include(axis, by.min[axis]);
    bounds.include(axis, by.max[axis]);
  }
}

// Only what a resume can change from what the start's check saw counts:
// the zones, and the travel once the work offset moved. The rest of the
// job is dry-run without the lines before it, whose cuts and spindle it
// does not know; what it finds of those passed the start's check.
std::vector<preflight::PreflightFinding> dry_run_findings(const JobProgram& program, std::size_t next_line,
                                                          const ResumeCheckBasis::DryRun& run) {
  MachineSnapshot snap = run.snapshot;
  const PreflightReport back = preflight::dry_run(run.way_back, snap, *run.request);
  snap.machine_position = back.end_position.point();
  snap.manual = false;  // findings name the job's own lines
  const PreflightReport rest = preflight::dry_run(rest_of_job(program, next_line, run.modal), snap, *run.request);

  PreflightReport kept;
  keep_out_findings(back, false, kept);
  keep_out_findings(rest, true, kept);
  if (run.travel) {
    // Where the machine goes, from where it stands now to the job's end;
    // the job's size is its rest's.
    preflight::JobBounds reach = back.machine_bounds;
    widen(reach, rest.machine_bounds);
    for (auto& finding : preflight::travel_findings(rest.work_bounds, reach, run.snapshot)) {
      kept.push_unique(finding.severity, finding.line, std::move(finding.message));
    }
  }
  return std::move(kept.findings);
}

}  // namespace

CheckedResume check_resume(ResumeCheckBasis basis) {
  CheckedResume checked{std::move(basis), {}};
  const ResumeCheckBasis& read = checked.basis;
  if (read.program && read.dry_run) checked.findings = dry_run_findings(*read.program, read.next_line, *read.dry_run);
  return checked;
}

}  // namespace vemro::machine
