#include "machine/resume_check.hpp"

#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "checks/preflight.hpp"

namespace vemro::machine {

namespace {

std::optional<std::string> zone_refusal(const JobProgram& program, std::size_t next_line,
                                        const ResumeCheckBasis::Zones& zones) {
  MachineSnapshot snap = zones.snapshot;
  const preflight::PreflightReport first = preflight::dry_run(zones.way_back, snap, *zones.request);
  if (auto problem = first.keep_out.problem()) return problem;

  // The rest of the job, each line at its own line number so that findings
  // name the lines of the file.
  std::string rest = zones.modal.preamble();
  if (zones.modal.tool) rest += fmt::format(" T{}", *zones.modal.tool);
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
  snap.machine_position = first.end_position.point();
  snap.manual = false;  // findings name the job's own lines
  const preflight::PreflightReport second = preflight::dry_run(rest, snap, *zones.request);
  return second.keep_out.problem();
}

}  // namespace

CheckedResume check_resume(ResumeCheckBasis basis) {
  CheckedResume checked{std::move(basis), std::nullopt};
  const ResumeCheckBasis& read = checked.basis;
  if (read.program && read.zones) checked.refusal = zone_refusal(*read.program, read.next_line, *read.zones);
  return checked;
}

}  // namespace vemro::machine
