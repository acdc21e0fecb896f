#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "checks/job_check_request.hpp"
#include "checks/job_program.hpp"
#include "checks/machine_snapshot.hpp"
#include "gcode/modal_state.hpp"

// With a keep-out zone on, a paused job goes on only once its way back and
// the rest of it have been dry-run against the zones: seconds for the
// largest job and zone. As for a job's start (job_check.hpp), the check
// runs on any thread against a copy of what it reads, taken on the owner's
// thread, and the Machine resumes only while that copy still holds.
namespace vemro::machine {

// What the check of a resume reads.
struct ResumeCheckBasis {
  // The paused job's lines, shared with the job and never changed; none
  // when no job waits paused.
  std::shared_ptr<const JobProgram> program;
  std::size_t next_line = 0;  // the first line not sent

  // What only a check with a zone on reads.
  struct Zones {
    // The machine as the dry run of the way back sees it.
    MachineSnapshot snapshot;
    gcode::ModalState modal;  // the job's, where its lines left it
    std::shared_ptr<const preflight::JobCheckRequest> request;
    std::string way_back;  // the lines that bring the job back, one a line

    bool operator==(const Zones&) const = default;
  };
  std::optional<Zones> zones;  // none while no zone is on

  bool operator==(const ResumeCheckBasis&) const = default;
};

// A resume checked against a basis, and the zone in the way, if any.
struct CheckedResume {
  ResumeCheckBasis basis;
  std::optional<std::string> refusal;
};

// Dry-runs the way back, then the rest of the job from where it would go
// on. It reads only its argument (and the language of the moment, for the
// refusal's text), so it may run on any thread while the Machine goes on.
CheckedResume check_resume(ResumeCheckBasis basis);

}  // namespace vemro::machine
