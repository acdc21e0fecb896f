#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "checks/job_check_request.hpp"
#include "checks/job_program.hpp"
#include "checks/machine_snapshot.hpp"
#include "checks/preflight_report.hpp"
#include "gcode/modal_state.hpp"

// A paused job goes on only once its way back and the rest of it have been
// dry-run, as its start was, whenever that could now end elsewhere than the
// start's check saw: with a keep-out zone on, and once the work offset
// moved since it parked (a zero at a tool change, a probe, a tool length),
// when its rest runs on numbers the travel was never checked against.
// Seconds for the largest job and zone. As for a job's start
// (job_check.hpp), the check runs on any thread against a copy of what it
// reads, taken on the owner's thread, and the Machine resumes only while
// that copy still holds.
namespace vemro::machine {

// What the check of a resume reads.
struct ResumeCheckBasis {
  // The paused job's lines, shared with the job and never changed; none
  // when no job waits paused.
  std::shared_ptr<const JobProgram> program;
  std::size_t next_line = 0;  // the first line not sent

  // What the dry run reads.
  struct DryRun {
    // The machine as the dry run of the way back sees it.
    MachineSnapshot snapshot;
    gcode::ModalState modal;  // the job's, where its lines left it
    std::shared_ptr<const preflight::JobCheckRequest> request;
    std::string way_back;  // the lines that bring the job back, one a line
    // The work offset moved since the park: the travel is checked too.
    bool travel = false;

    bool operator==(const DryRun&) const = default;
  };
  // None while no zone is on and the work offset is where the job parked.
  std::optional<DryRun> dry_run;

  bool operator==(const ResumeCheckBasis&) const = default;
};

// A resume checked against a basis: what refuses it (a zone entered, the
// travel left) and what it must be told (the travel not checked), as the
// dry run of a start words them.
struct CheckedResume {
  ResumeCheckBasis basis;
  std::vector<preflight::PreflightFinding> findings;
};

// Dry-runs the way back, then the rest of the job from where it would go
// on. It reads only its argument (and the language of the moment, for the
// findings' texts), so it may run on any thread while the Machine goes on.
CheckedResume check_resume(ResumeCheckBasis basis);

}  // namespace vemro::machine
