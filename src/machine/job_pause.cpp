// Pausing and resuming a job: the feed holds, the park (Z raised, spindle
// and coolant off) once the moves are done, and the way back: spindle,
// coolant, above the stop point, down, and the job's own modes.
//
// Every move the driver makes up here is written in millimetres: a lift
// read in inches during an inch job would be 25.4 times too long. The job's
// own units come back with its preamble before its next line.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "checks/keepout_check.hpp"
#include "gcode/gcode_text.hpp"
#include "i18n/text.hpp"
#include "machine/go_to.hpp"
#include "machine/job_runner.hpp"
#include "machine/machine_core.hpp"

namespace vemro::machine {

namespace {

constexpr double kSameHeight = 0.0001;  // mm
constexpr double kSameOffset = 0.001;   // mm, as offsets are reported
// A board that reports two decimals (Marlin) still reads the height a way
// back left the tool at within this.
constexpr double kSameReportedHeight = 0.02;  // mm

std::string lift_line(double machine_z) { return "G21 G94 G53 G0 Z" + gcode::format_number(machine_z); }

// The marker of the stop or pause a job is already on its way to.
std::optional<JobMarker> stopping_at(const JobPhase& at) {
  if (const auto* finishing = std::get_if<phase::Finishing>(&at)) return finishing->marker;
  if (const auto* done = std::get_if<phase::MovesDone>(&at)) return done->marker;
  if (const auto* retracting = std::get_if<phase::Retracting>(&at)) return retracting->park.marker;
  if (const auto* retracted = std::get_if<phase::Retracted>(&at)) return retracted->park.marker;
  return std::nullopt;
}

// Why a pause asked for now would change nothing: the job is already held,
// parked or being stopped, or, for a pause that lets the moves sent finish
// first, already on its way to a stop where it parks all the same.
std::optional<std::string> pause_refusal(const Job& job, bool finish_first) {
  if (job.in<phase::Stopping>()) return i18n::text_string("le job est en cours d'arrêt", "the job is being stopped");
  if (job.in<phase::Held>() || job.in<phase::Paused>()) {
    return i18n::text_string("le job est déjà en pause", "the job is already paused");
  }
  if (!finish_first) return std::nullopt;
  const std::optional<JobMarker> marker = stopping_at(job.phase);
  if (!marker || marker->kind == JobMarker::EndOfJob) return std::nullopt;
  if (marker->kind == JobMarker::PauseRequested) {
    return i18n::text_string("le job est déjà en train de se mettre en pause", "the job is already pausing");
  }
  return i18n::format("{} : le job s'arrête déjà là", "{}: the job is already stopping there", marker->stop.describe());
}

// On its way to a park that a pause asked for: finishing the moves sent,
// or parking.
bool pause_under_way(const JobPhase& at) {
  const std::optional<JobMarker> marker = stopping_at(at);
  return marker && marker->kind == JobMarker::PauseRequested;
}

// The work system a job comes back in: the one its lines left in force.
int job_system(const gcode::ModalState& modal) {
  return modal.work_system == 0 ? 1 : std::min<int>(modal.work_system, 6);
}

// The work offset of the job's own system: its row of the offset table,
// with the G92 shift and the tool length. A G55 typed in the park leaves
// another system in force, whose offset the reports give, while the job
// comes back in its own. As last reported where the table does not know
// the row and the job's system is the one in force, unless a line sent may
// have moved it.
std::optional<Axes> job_system_offset(const MachineCore& core, int system) {
  if (std::optional<Axes> row = core.view.offset_of_system(system)) return row;
  if (core.view.work_system_index() + 1 != system) return std::nullopt;
  return core.view.position_context().work_offset;
}

// The job's work offset as above; none while a line that may move it
// waits, is unanswered or unreported.
std::optional<Axes> settled_job_offset(const MachineCore& core, const gcode::ModalState& modal) {
  if (core.work_offset_unsettled()) return std::nullopt;
  return job_system_offset(core, job_system(modal));
}

// The top of Z in machine coordinates, where it is known
// (ControllerView::known_z_top).
std::optional<double> z_top(const MachineCore& core) { return core.view.known_z_top(); }

bool top_known(const MachineCore& core) { return z_top(core).has_value(); }

// Whether a park may lift the tool at all. A Marlin board counts from
// wherever it stood when it started: unhomed, the lift may run into the Z
// switch, which halts the board and loses the job the pause was to keep.
// There the tool stays where its moves end.
bool may_lift(const MachineCore& core) {
  return top_known(core) || core.options.firmware_family != FirmwareFamily::Marlin;
}

// Whether the controller stops its spindle in a feed hold on the spindle
// stop toggle. Smoothieware ignores that byte (it overrides the feed rate
// only) and runs an M5 only after the moves it holds: there a pause that is
// to stop the spindle parks the job, and a hold leaves the spindle turning.
bool stops_spindle_in_hold(const MachineCore& core) {
  return core.options.firmware_family != FirmwareFamily::Smoothieware;
}

}  // namespace

std::expected<void, CommandError> JobRunner::pause(PauseMode mode) {
  if (!job_) {
    if (auto gate = core_.gate_halted_board(); !gate) return gate;
    if (auto gate = core_.gate_hold(); !gate) return gate;
    if (auto gate = core_.gate_hold_without_job(); !gate) return gate;
    if (!core_.bridge && core_.jog_under_way()) {
      // GRBL takes a feed hold during a jog as a jog cancel, which leaves
      // the jog lines in its receive buffer to run after it; and a hold
      // that reaches it between two jogs suspends it with those lines
      // unread, to run at the resume. The pause of a jog is its cancel.
      core_.cancel_jog();
    } else {
      core_.sender.push('!');
    }
    core_.pump();
    return {};
  }
  Job& job = *job_;
  const auto* finishing = std::get_if<phase::Finishing>(&job.phase);
  // Every job line is in the controller: no line is left to hold back.
  const bool all_sent = finishing && finishing->marker.kind == JobMarker::EndOfJob;
  // A Marlin board cannot hold the moves it has taken, and Smoothieware's
  // feed hold only stops planning, its planned moves (up to 32) running on
  // while it reports a hold: there every pause lets the moves sent finish
  // and parks the job, as retract does. Elsewhere, once all is sent,
  // finishing the moves sent would be finishing the job: a retract pause
  // holds where it is instead.
  const FirmwareFamily family = core_.options.firmware_family;
  const bool runs_what_it_has = family == FirmwareFamily::Marlin ||
                                (family == FirmwareFamily::Smoothieware && !job.board_file);
  const bool spindle_stops = stops_spindle_in_hold(core_);
  const bool parks = mode == PauseMode::FinishAndRaise || (mode == PauseMode::HoldSpindleOff && !spindle_stops);
  const bool finish_first = runs_what_it_has || (!job.board_file && parks && !all_sent);
  if (auto refusal = pause_refusal(job, finish_first)) {
    return std::unexpected(CommandError::text_of(std::move(*refusal)));
  }
  if (finish_first) {
    // With every line on a Marlin or Smoothieware board, the end-of-job
    // marker already sent is passed over, and the job ends after its resume.
    if (job.in<phase::Streaming>() || all_sent) {
      const JobMarker marker = JobMarker::of(JobMarker::PauseRequested);
      job.phase = phase::Finishing{marker};
      queue_marker(marker);
      core_.notice(kNoticeInfo,
                   family == FirmwareFamily::Smoothieware
                       ? i18n::text_string("pause demandée : Smoothieware exécute jusqu'au bout les mouvements qu'il a "
                                           "déjà planifiés (jusqu'à 32) ; fin des mouvements déjà envoyés, puis "
                                           "retrait de Z, arrêt de la broche et de l'arrosage",
                                           "pause requested: Smoothieware runs to their end the moves it has already "
                                           "planned (up to 32), so the moves already sent finish, then Z is raised "
                                           "and the spindle and coolant stop")
                   : may_lift(core_)
                       ? i18n::text_string("pause demandée : fin des mouvements déjà envoyés, puis retrait de Z",
                                           "pause requested: the moves already sent finish, then Z is raised")
                       : i18n::text_string("pause demandée : fin des mouvements déjà envoyés, puis arrêt de la broche et "
                                           "de l'arrosage ; Z reste en place, la machine n'ayant pas fait sa prise "
                                           "d'origine",
                                           "pause requested: the moves already sent finish, then the spindle and "
                                           "coolant stop; Z stays where it is, as the machine is not homed"));
    } else if (job.in<phase::WarmingUp>()) {
      job.phase = phase::Held{PauseMode::HoldSpindleOff, false, true};
      core_.sender.push('!');
    }
    core_.pump();
    return {};
  }

  // A board that runs the file itself only holds, and only once it runs
  // it: a pause asked before a report shows the file running (it is on
  // its way to the board, or just started) holds it as soon as one does.
  if (job.board_file) {
    if (auto gate = core_.gate_restart(); !gate) return gate;
    if (!core_.gate_hold() && job.in<phase::Streaming>()) {
      job.board_hold_deferred = true;
      job.phase = phase::Held{PauseMode::Hold, false, false};
      core_.notice(kNoticeInfo, i18n::text_string("pause : maintien d'avance dès que la carte usine le fichier",
                                                  "pause: feed hold as soon as the board runs the file"));
      return {};
    }
    if (auto gate = core_.gate_hold(); !gate) return gate;
  }
  if (job.in<phase::Streaming>() || all_sent) {
    core_.sender.push('!');
    if (mode == PauseMode::FinishAndRaise && !job.board_file) {
      job.phase = phase::Held{PauseMode::HoldSpindleOff, false, false};
      core_.notice(kNoticeInfo,
                   i18n::text_string("pause : tout le job est déjà dans le contrôleur, la machine s'arrête donc sur "
                                     "place au lieu de remonter Z",
                                     "pause: the whole job is already in the controller, so the machine holds where "
                                     "it is instead of raising Z"));
    } else {
      job.phase = phase::Held{job.board_file ? PauseMode::Hold : mode, false, false};
      core_.notice(kNoticeInfo, i18n::text_string("pause : maintien d'avance", "pause: feed hold"));
    }
  } else if (job.in<phase::WarmingUp>()) {
    job.phase = phase::Held{PauseMode::HoldSpindleOff, false, true};
    core_.sender.push('!');
  } else {
    // On its way to a stop or a park: held there until resumed.
    core_.sender.push('!');
  }
  core_.pump();
  return {};
}

void JobRunner::holds_seen_in_report() {
  auto& held = std::get<phase::Held>(job_->phase);
  const GrblState state = core_.view.status().state;
  const bool standing = (state.kind == GrblState::Hold && state.sub_state == 0) ||
                        (state.kind == GrblState::Door && state.sub_state == 1);
  if (standing) {
    const bool was_confirmed = held.hold_confirmed;
    const bool spindle_turning = core_.view.status().spindle_speed > 0 || core_.view.status().accessories.spindle != 0;
    if (held.mode != PauseMode::Hold && !held.spindle_stopped && spindle_turning && stops_spindle_in_hold(core_)) {
      // The spindle stop toggle, which a controller accepts during a hold.
      core_.sender.push(static_cast<char>(0x9E));
      held.spindle_stopped = true;
      core_.notice(kNoticeInfo, i18n::text_string("pause : broche arrêtée", "pause: spindle stopped"));
    }
    held.hold_confirmed = true;
    if (!was_confirmed) core_.event(event::JobPaused{});
  } else if (held.hold_confirmed && state.kind == GrblState::Run) {
    // The operator resumed at the controller.
    job_->phase = phase::Streaming{};
    core_.event(event::Resuming{});
  }
}

// Whether the machine stands still for a park: idle, or for a board that
// runs the file, its file paused.
bool JobRunner::standing_for_park() const {
  const GrblState state = core_.view.status().state;
  if (state.kind == GrblState::Idle) return true;
  return job_->board_file && state.kind == GrblState::Hold && state.sub_state == 0;
}

void JobRunner::park_when_still() {
  Job& job = *job_;
  if (!standing_for_park() || !core_.view.status().machine_position || !core_.view.status().work_position) return;
  const JobMarker marker = std::get<phase::MovesDone>(job.phase).marker;
  const double z = (*core_.view.status().machine_position)[2];

  ParkRecord park;
  park.marker = marker;
  park.stop_position = *core_.view.status().work_position;
  park.spindle_speed = job.modal.spindle_speed;
  park.flood = job.modal.flood;
  park.mist = job.modal.mist;
  park.spindle = job.modal.spindle;
  park.work_zero_count = core_.probing.setter().work_zero_count;
  park.tool_measure_count = core_.probing.setter().tool_measure_count;
  park.work_offset = settled_job_offset(core_, job.modal);

  const std::optional<double> top_z = z_top(core_);
  const bool top = top_z.has_value();
  const double raise = std::max(core_.options.pause_raise, 0.0);
  // Where the top is unknown each lift counts from where the tool stands:
  // a park from the height the last way back left the tool at, raised by
  // the park before, would stack its lift on that one, into the top of the
  // travel. The tool is raised already.
  const bool still_raised = !top && job.left_high_at && std::fabs(z - *job.left_high_at) <= kSameReportedHeight;
  std::optional<double> target;
  if (may_lift(core_) && !still_raised) {
    switch (marker.kind) {
      case JobMarker::PauseRequested:
        target = z + raise;
        if (top && z <= *top_z) target = std::max(z, std::min(*target, *top_z - 0.5));
        break;
      case JobMarker::ToolChange:
        if (top) {
          const auto pull_off = core_.view.settings().number(27);
          const double p = pull_off && std::isfinite(*pull_off) && *pull_off > 0 ? *pull_off : 0.5;
          target = std::max(z, *top_z - std::max(p, 0.5));
        } else {
          target = z + raise;
        }
        break;
      default: break;
    }
  }
  if (target && *target > z + kSameHeight) {
    core_.queue_line(lift_line(*target), LineKind::PauseAction);
    park.raised_z = std::max(*target, z);
    park.z_raised = true;
  } else if (still_raised) {
    park.raised_z = z;
    park.z_raised = true;
  }
  if (job.modal.spindle != 0 || core_.view.status().spindle_speed > 0 || core_.view.status().accessories.spindle != 0) {
    core_.queue_line("M5", LineKind::PauseAction);
  }
  if (job.modal.flood || job.modal.mist || core_.view.status().accessories.flood ||
      core_.view.status().accessories.mist) {
    core_.queue_line("M9", LineKind::PauseAction);
  }
  queue_marker(JobMarker::of(JobMarker::PauseActionsDone));
  job.phase = phase::Retracting{std::move(park)};
  core_.pump();
}

void JobRunner::parked_when_idle() {
  Job& job = *job_;
  if (!standing_for_park() || core_.view.status().accessories.spindle != 0) return;
  ParkRecord park = std::get<phase::Retracted>(job.phase).park;
  const JobMarker marker = park.marker;
  const bool z_raised = park.z_raised;
  job.phase = phase::Paused{std::move(park)};
  if (marker.kind == JobMarker::PauseRequested) {
    core_.notice(kNoticeInfo, z_raised ? i18n::text_string("pause : Z remonté, broche et arrosage coupés",
                                                           "pause: Z raised, spindle and coolant off")
                                       : i18n::text_string("pause : broche et arrosage coupés, Z resté en place",
                                                           "pause: spindle and coolant off, Z left where it was"));
    core_.event(event::JobPaused{});
    return;
  }
  const std::string stop = marker.stop.describe();
  core_.notice(
      kNoticeInfo,
      z_raised ? i18n::format("{} : broche arrêtée, Z remonté ; changez l'outil, puis reprenez quand vous êtes prêt",
                              "{}: spindle stopped, Z raised; change the tool, then resume when you are ready", stop)
               : i18n::format("{} : machine arrêtée, broche coupée ; reprenez quand vous êtes prêt",
                              "{}: machine stopped, spindle off; resume when you are ready", stop));
  if (marker.kind == JobMarker::ToolChange) {
    core_.event(event::ToolChangePause{marker.stop.tool, marker.stop.comment});
  } else {
    core_.event(event::ProgramStopPause{marker.stop.optional, marker.stop.comment});
  }
}

std::expected<void, CommandError> JobRunner::resume(std::uint64_t token, ConfirmAction presented,
                                                    const CheckedResume& checked) {
  if (auto gate = core_.gate_halted_board(); !gate) return gate;
  // A feed hold on its way is a hold already: a resume sent before a report
  // shows it is for that hold.
  const std::optional<GrblState> holding = core_.hold();
  const bool held =
      holding && (holding->kind == GrblState::Hold || (holding->kind == GrblState::Door && holding->sub_state == 0));
  const auto confirm = [&] { return core_.consume_confirmation(token, presented, ConfirmAction::ResumeJob); };
  const auto resume_hold = [&]() -> std::expected<void, CommandError> {
    if (auto confirmed = confirm(); !confirmed) return confirmed;
    core_.sender.push('~');
    return {};
  };

  if (!job_) {
    if (!held) return std::unexpected(CommandError(CommandError::NoPausedJob));
    if (auto gate = core_.gate_cycle_start(); !gate) return gate;
    auto resumed = resume_hold();
    core_.pump();
    return resumed;
  }
  Job& job = *job_;
  if (auto* hold = std::get_if<phase::Held>(&job.phase)) {
    if (auto gate = core_.gate_cycle_start(); !gate) return gate;
    if (auto confirmed = confirm(); !confirmed) return confirmed;
    if (hold->spindle_stopped) {
      core_.sender.push(static_cast<char>(0x9E));
      job.phase = phase::WarmingUp{core_.clock + core_.options.spindle_warmup_ms};
      core_.notice(kNoticeInfo, i18n::text_string("reprise : broche relancée, temporisation avant de repartir",
                                                  "resuming: spindle restarted, waiting before moving on"));
    } else {
      // A hold still waiting for the file to run was never sent.
      if (!std::exchange(job.board_hold_deferred, false)) core_.sender.push('~');
      job.phase = phase::Streaming{};
      core_.notice(kNoticeInfo, i18n::text_string("reprise", "resuming"));
      core_.event(event::Resuming{});
    }
    core_.pump();
    return {};
  }
  if (job.in<phase::WarmingUp>() || job.in<phase::Stopping>()) {
    return std::unexpected(CommandError(CommandError::NoPausedJob));
  }
  if (const auto* paused = std::get_if<phase::Paused>(&job.phase)) {
    // A pause asked on the way here holds the controller, and its hold may
    // reach it once the park is over: the resume takes that hold back
    // before the way back, or the job would wait parked for good.
    const bool hold_at_rest = held && holding->kind == GrblState::Hold && holding->sub_state == 0;
    if (hold_at_rest) {
      if (auto gate = core_.gate_cycle_start(); !gate) return gate;
    } else if (auto gate = core_.gate_idle({GrblState::Idle}); !gate) {
      return gate;
    }
    // The way back starts from where the reports show the tool: a move of
    // the user's that no report shows yet would leave it elsewhere, and the
    // job would go on from there.
    if (core_.move_unreported()) return std::unexpected(CommandError::not_idle({GrblState::Run, 0}));
    // Whatever the check read must still be so: the same job paused at the
    // same line, the machine, its offsets and zones.
    if (checked.basis != resume_check_basis()) return std::unexpected(CommandError(CommandError::JobCheckOutdated));
    // As at a start: a line that moves the work zero went, and no report
    // has brought the new one since: the check read the old one.
    if (checked.basis.dry_run && checked.basis.dry_run->snapshot.offsets_changed) {
      return std::unexpected(CommandError::text_of(go_to::unknown_work_offset_refusal()));
    }
    const bool blocked = std::ranges::any_of(checked.findings, &preflight::PreflightFinding::is_blocking);
    if (blocked) {
      tell_findings(checked.findings, preflight::Severity::Blocking);
      preflight::PreflightReport report;
      report.findings = checked.findings;
      return std::unexpected(CommandError::preflight_blocked(std::move(report)));
    }
    if (auto confirmed = confirm(); !confirmed) return confirmed;
    tell_findings(checked.findings, preflight::Severity::Warning);
    // A board running the file goes on from its pause after the way back,
    // in the order of the lines; a resume byte would overtake them.
    if (hold_at_rest && !job.board_file) core_.sender.push('~');
    continue_job(paused->park);
    return {};
  }
  // On its way to a park that a pause asked for: the resume calls the park
  // off, and takes back the hold of a pause that came since. Parked later,
  // the job would wait there after a resume answered as done.
  if (pause_under_way(job.phase)) {
    if (held) {
      if (auto gate = core_.gate_cycle_start(); !gate) return gate;
    }
    if (auto confirmed = confirm(); !confirmed) return confirmed;
    if (held) core_.sender.push('~');
    call_off_park();
    return {};
  }
  // Streaming, or on its way to a stop of the program or to its end: only
  // a hold (a pause's, or the controller's own button or door) is taken
  // back, and the job goes on to that stop.
  if (!held) return std::unexpected(CommandError(CommandError::NoPausedJob));
  if (auto gate = core_.gate_cycle_start(); !gate) return gate;
  if (auto resumed = resume_hold(); !resumed) return resumed;
  core_.notice(kNoticeInfo, i18n::text_string("reprise", "resuming"));
  core_.event(event::Resuming{});
  core_.pump();
  return {};
}

void JobRunner::call_off_park() {
  Job& job = *job_;
  // The park's lines have gone: the way back follows them, down the way
  // the tool rose (nothing else may move the machine meanwhile).
  if (const auto* retracting = std::get_if<phase::Retracting>(&job.phase)) {
    continue_job(retracting->park);
    return;
  }
  if (const auto* retracted = std::get_if<phase::Retracted>(&job.phase)) {
    continue_job(retracted->park);
    return;
  }
  // Nothing of the park has gone: the job streams on, and the marker
  // that would have set it off is passed over when answered.
  job.phase = phase::Streaming{};
  core_.notice(kNoticeInfo, i18n::text_string("reprise", "resuming"));
  core_.event(event::Resuming{});
  core_.pump();
}

// The park is a copy: the job leaves the phase that holds it.
void JobRunner::continue_job(ParkRecord park) {
  Job& job = *job_;
  WayBack back = way_back(park);
  for (auto& line : back.lines) core_.queue_line(std::move(line), LineKind::PauseAction);
  job.left_high_at = back.left_high_at;
  if (park.marker.kind == JobMarker::ToolChange) {
    core_.tool_in_spindle = park.marker.stop.tool;
    core_.probing.tool_changed();
  }
  job.explicit_motion_pending = true;
  if (job.board_file) {
    core_.queue_line(board_file_tools_.resume_code, LineKind::PauseAction);
    job.board_resume_pending = true;
  }
  job.phase = phase::Streaming{};
  core_.notice(kNoticeInfo, i18n::text_string("reprise du job", "resuming the job"));
  core_.event(event::Resuming{});
  core_.pump();
}

JobRunner::WayBack JobRunner::way_back(const ParkRecord& park) const {
  const gcode::ModalState& modal = job_->modal;
  WayBack back;
  std::vector<std::string>& lines = back.lines;
  const int system = job_system(modal);
  lines.push_back(fmt::format("G21 G90 G94 G{}", 53 + system));

  if (park.spindle == 1 || park.spindle == 2) {
    lines.push_back(fmt::format("{} S{}", park.spindle == 1 ? "M3" : "M4", gcode::format_number(park.spindle_speed)));
    lines.push_back("G4 P" + gcode::format_number(static_cast<double>(core_.options.spindle_warmup_ms) / 1000.0));
  }
  if (park.flood) lines.emplace_back("M8");
  if (park.mist) lines.emplace_back("M7");

  // The first line above goes back to the job's system: the way back is
  // measured in it.
  const std::optional<Axes> offset = job_system_offset(core_, system);
  Axes current = park.stop_position;
  if (core_.view.status().machine_position && offset) {
    for (std::size_t i = 0; i < 3; ++i) current[i] = (*core_.view.status().machine_position)[i] - (*offset)[i];
  } else if (core_.view.status().work_position) {
    current = *core_.view.status().work_position;
  }

  const Axes& stop = park.stop_position;
  double clear = std::max(current[2], stop[2]);
  if (park.raised_z && offset) clear = std::max(clear, *park.raised_z - (*offset)[2]);
  if (clear > current[2] + kSameHeight) lines.push_back("G21 G94 G0 Z" + gcode::format_number(clear));
  if (std::fabs(current[0] - stop[0]) > kSameHeight || std::fabs(current[1] - stop[1]) > kSameHeight) {
    lines.push_back(fmt::format("G21 G94 G0 X{} Y{}", gcode::format_number(stop[0]), gcode::format_number(stop[1])));
  }
  // With the spindle off above the stock the tool may stay high, where the
  // next Z of an absolute job says how far down to go. A job with lines in
  // incremental distances, now or later, counts from where the tool stands:
  // its rest would run high.
  const double stock_top = core_.options.stock_top;
  const bool incremental = !modal.absolute || job_->incremental_distances;
  if (clear > stop[2] + kSameHeight && (park.spindle != 0 || stop[2] < stock_top || incremental)) {
    if (stop[2] >= stock_top + 1) {
      lines.push_back("G21 G94 G0 Z" + gcode::format_number(stop[2]));
    } else {
      lines.push_back(fmt::format("G21 G94 G1 Z{} F{}", gcode::format_number(stop[2]),
                                  gcode::format_number(core_.options.plunge_feed)));
    }
  } else if (clear > stop[2] + kSameHeight && offset) {
    back.left_high_at = clear + (*offset)[2];
  }
  lines.push_back(modal.preamble());
  return back;
}

ResumeCheckBasis JobRunner::resume_check_basis() const {
  ResumeCheckBasis basis;
  const auto* paused = job_ ? std::get_if<phase::Paused>(&job_->phase) : nullptr;
  if (paused == nullptr) return basis;
  const Job& job = *job_;
  basis.program = job.program;
  basis.next_line = job.next_line;
  MachineSnapshot snap = core_.snapshot();
  const bool travel = work_offset_moved(paused->park);
  if (!travel && keepout::enabled_count(keepout::zone_settings(snap)) == 0) return basis;
  snap.tops_confirmed = true;
  snap.manual = true;
  snap.modal = job.modal;
  snap.work_system = static_cast<std::uint8_t>(std::clamp<int>(job.modal.work_system, 1, 6) - 1);
  std::string back;
  for (const auto& line : way_back(paused->park).lines) {
    back += line;
    back += '\n';
  }
  basis.dry_run = ResumeCheckBasis::DryRun{std::move(snap), job.modal, job.check_request, std::move(back), travel};
  return basis;
}

bool JobRunner::work_offset_moved(const ParkRecord& park) const {
  // The job's own system's, not the one in force: a zero at the change
  // moves the job's, and another system typed after it may read as the
  // offset the job parked on.
  const std::optional<Axes> now = settled_job_offset(core_, job_->modal);
  if (!now || !park.work_offset) return true;
  for (std::size_t i = 0; i < 3; ++i) {
    if (std::fabs((*now)[i] - (*park.work_offset)[i]) > kSameOffset) return true;
  }
  return false;
}

}  // namespace vemro::machine
