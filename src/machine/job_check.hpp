#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "checks/job_check_request.hpp"
#include "checks/job_program.hpp"
#include "checks/machine_snapshot.hpp"
#include "checks/preflight_report.hpp"
#include "machine/command_error.hpp"

// Loading a job and its dry run take about a second for a 64 MiB job (more
// on a small workshop computer), during which the thread that owns the
// Machine could not read the controller. The check therefore runs on any
// thread, against a copy of what it reads, taken on the owner's thread; the
// Machine starts the checked job only while that copy still holds.
namespace vemro::machine {

// What a job is checked against: the machine as the dry run reads it (see
// preflight::read_by_dry_run), and the loader's rules as the options and
// the controller set them.
struct JobCheckBasis {
  MachineSnapshot snapshot;
  bool pause_at_tool_changes = true;
  bool pause_at_optional_stops = true;
  bool board_runs_file = false;  // a Duet board: the job goes as a file
  std::uint64_t size_limit = JobProgram::kTableLimit;
  // The last status report came before the last answer: the machine may
  // stand elsewhere than it says. GRBL answers a homing before any report
  // shows where the search left the machine, and a check made then starts
  // the job from where the machine stood before it.
  bool position_unreported = false;
  // The start-up queries were not all answered: the offsets and settings
  // they bring came in after the check, which then reads none of them.
  bool controller_unread = false;

  // A check made now would read what the next report changes: worth
  // waiting for that report.
  bool unsettled() const { return snapshot.offsets_changed || position_unreported; }
  // Whether the check read the same: everything but whether a report was
  // still due, since the report that comes brings the same values when
  // nothing moved.
  bool operator==(const JobCheckBasis& other) const;
};

// A job loaded and dry-run against a basis.
struct CheckedJob {
  JobCheckBasis basis;
  preflight::JobCheckRequest request;
  // The loaded job, or the loader's refusal (InvalidValue with what is
  // wrong, EmptyJob).
  std::expected<JobProgram, CommandError> program;
  preflight::PreflightReport report;  // of a loaded job
  std::string board_text;             // the job's text, for a board that runs the file
};

// Loads `text` and runs its dry run against `basis`. It reads only its
// arguments (and the language of the moment, for the findings' texts), so
// it may run on any thread while the Machine goes on.
CheckedJob check_job(std::string_view text, const JobCheckBasis& basis, const preflight::JobCheckRequest& request);

}  // namespace vemro::machine
