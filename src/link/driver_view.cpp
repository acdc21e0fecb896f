#include "link/driver_view.hpp"

#include <type_traits>
#include <variant>

#include "machine/machine.hpp"

namespace vemro::link::driver_view {

namespace {

using machine::JobMarker;

JobState phase_of(JobState::Kind kind) { return JobState{kind, std::nullopt, false}; }

// The state of a job parked at a stop, by what stopped it.
JobState parked_state(const machine::ParkRecord& park) {
  switch (park.marker.kind) {
    case JobMarker::ToolChange: return JobState{JobState::ToolChange, park.marker.stop.tool, false};
    case JobMarker::ProgramStop: return JobState{JobState::ProgramStop, std::nullopt, park.marker.stop.optional};
    default: return phase_of(JobState::Paused);
  }
}

// Waiting for the moves sent before a stop: the end of the job is still
// running, any other stop is a pause under way.
JobState finishing_state(const JobMarker& marker) {
  return phase_of(marker.kind == JobMarker::EndOfJob ? JobState::Running : JobState::Pausing);
}

JobState job_state(const machine::Job& job) {
  namespace phase = machine::phase;
  return std::visit(
      [&](const auto& p) -> JobState {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, phase::Streaming>) {
          return phase_of(JobState::Running);
        } else if constexpr (std::is_same_v<P, phase::Held>) {
          return phase_of(p.hold_confirmed ? JobState::Paused : JobState::Pausing);
        } else if constexpr (std::is_same_v<P, phase::WarmingUp>) {
          return phase_of(JobState::Restarting);
        } else if constexpr (std::is_same_v<P, phase::Finishing> || std::is_same_v<P, phase::MovesDone>) {
          return finishing_state(p.marker);
        } else if constexpr (std::is_same_v<P, phase::Retracting> || std::is_same_v<P, phase::Retracted>) {
          return phase_of(JobState::Pausing);
        } else if constexpr (std::is_same_v<P, phase::Paused>) {
          return parked_state(p.park);
        } else {
          return phase_of(JobState::Stopping);
        }
      },
      job.phase);
}

}  // namespace

bool job_running(const machine::Machine& machine) { return machine.job().has_value(); }

std::uint64_t job_lines_done(const machine::Machine& machine) {
  return machine.job() ? machine.job()->lines_done() : 0;
}

bool queues_empty(const machine::Machine& machine) { return machine.pending().empty() && machine.in_flight().empty(); }

bool quiet(const machine::Machine& machine) {
  const auto& status = machine.status();
  return !(status.spindle_speed > 0) && status.accessories.spindle == 0 && !status.accessories.flood &&
         !status.accessories.mist;
}

bool busy(const machine::Machine& machine) {
  const auto& status = machine.status();
  return (machine.job().has_value() || status.sd_progress.has_value()) && status.state.kind == machine::GrblState::Run;
}

bool spindle_turning(const machine::Machine& machine) {
  if (machine.options().manual_spindle) return busy(machine);
  const auto& status = machine.status();
  return status.spindle_speed > 0 || status.accessories.spindle != 0;
}

bool heard(const machine::Machine& machine) { return machine.lines_received() > 0; }

machine::GrblState shown_state(const machine::Machine& machine) {
  // A homing search takes up to minutes without a report (GRBL sends none
  // meanwhile): the last one would show the machine idle, or in alarm,
  // where it stood before, until the homing line is answered.
  if (machine.homing()) return machine::GrblState{machine::GrblState::Home, 0};
  // A jog that has gone shows jogging before the first report does: a
  // client told "idle" then would have its next command refused.
  return machine.state_with_jog();
}

std::optional<JobView> job_view(const machine::Machine& machine) {
  const auto& job = machine.job();
  if (!job) return std::nullopt;
  JobView view;
  view.state = job_state(*job);
  view.acked = job->acked_lines;
  view.total = job->program->line_count();
  view.line = job->acked_lines > 0 ? job->program->source_line(job->acked_lines - 1) : 0;
  return view;
}

void copy_driver_fields(LinkStatus& status, const machine::Machine& machine, const LinkOptions& options) {
  const auto& report = machine.status();
  const auto& setter = machine.tool_setter();
  status.machine_position = report.machine_position;
  // A board that restarted by itself reports work coordinates counted
  // from where it stood then, not from the work zero.
  status.work_position = machine.work_zero_known() ? report.work_position : std::nullopt;
  status.travel = machine.settings().travel();
  status.tool_reference = setter.reference_contact_z;
  status.tool_mounted = setter.tool_contact_z;
  status.tool_difference = setter.tool_offset;
  status.tool_correction = setter.last_line;
  status.tool_measuring = setter.sequence_active;
  status.tool_change = machine.tool_change_notice();
  status.remote_job.reset();
  if (const auto& job = machine.job(); job && job->board_file) {
    std::optional<double> left;
    if (report.board_file) left = report.board_file->extra;
    status.remote_job = RemoteJob{left, job->board_file->name, job->board_file_started};
  }
  status.tool_table = machine.tool_table();
  status.version = machine.version();
  status.sd_job.reset();
  if (report.sd_progress) status.sd_job = CardJob{report.sd_progress->name, report.sd_progress->percent};
  status.message_box = machine.message_box();
  status.overrides = report.overrides;
  status.tool = machine.tool_in_spindle();
  status.pins = report.pins;
  status.feed = report.feed;
  status.spindle_speed = machine.spindle_rpm_from_s(report.spindle_speed);
  status.grbl_state = shown_state(machine);
  status.flood = report.accessories.flood;
  status.mist = report.accessories.mist;
  status.spindle = report.accessories.spindle;
  status.homed = machine.homed();
  status.silent = machine.silent();
  status.stop_on_its_way.reset();
  if (machine.stop_on_its_way()) {
    status.stop_on_its_way = machine::stop_on_its_way_text(options.machine.firmware_family);
  }
  status.tool_changer = machine.capabilities().atc;
  status.vacuum = static_cast<std::uint8_t>(machine.vacuum_state());
  status.axis_homing = static_cast<std::uint8_t>(machine.single_axis_homing());
  status.firmware = machine.controller_kind();
  status.wcs = machine.work_system_index();
  const auto family = options.machine.firmware_family;
  status.continuous_jog_supported =
      family == machine::FirmwareFamily::Grbl || family == machine::FirmwareFamily::Marlin;
}

}  // namespace vemro::link::driver_view
