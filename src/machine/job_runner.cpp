// The running job: its start after the dry run, the pump's share of the
// sending, the markers that stop it cleanly, its end, the controlled stop,
// and the file run by a board.
#include "machine/job_runner.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "checks/keepout_check.hpp"
#include "checks/preflight.hpp"
#include "gcode/gcode_lines.hpp"
#include "gcode/gcode_words.hpp"
#include "i18n/number_text.hpp"
#include "i18n/text.hpp"
#include "machine/go_to.hpp"
#include "machine/machine_core.hpp"
#include "machine/motion_stop.hpp"

namespace vemro::machine {

namespace {

constexpr std::string_view kBoardFileName = "vemro.gcode";

std::uint64_t elapsed(std::uint64_t now, std::uint64_t since) { return now > since ? now - since : 0; }

// A board that restarted by itself counts from zero where it stood: a job
// would run from a work zero that no longer lies on the work. Homing sets
// the coordinates again; without homing, zeroing every axis does.
std::expected<void, CommandError> gate_restarted_board(const ControllerView& view) {
  if (!view.unhomed_since_restart()) return {};
  const bool homing_off = view.settings().number(22) && !view.settings().homing_enabled();
  if (!homing_off) {
    return std::unexpected(CommandError::text_of(i18n::text_string(
        "job non démarré : la carte a redémarré d'elle-même et a perdu sa position et ses décalages de travail. "
        "Refaites le retour à l'origine ($H) et le zéro de travail, puis démarrez le job",
        "job not started: the board restarted by itself and has lost its position and work offsets. Home the "
        "machine again ($H) and set the work zero again, then start the job")));
  }
  if (view.work_zero_known()) return {};
  return std::unexpected(CommandError::text_of(i18n::text_string(
      "job non démarré : la carte a redémarré d'elle-même et a perdu ses décalages de travail. Refaites le zéro de "
      "travail de chaque axe (X, Y et Z), puis démarrez le job",
      "job not started: the board restarted by itself and has lost its work offsets. Set the work zero of every "
      "axis again (X, Y and Z), then start the job")));
}

}  // namespace

std::expected<void, CommandError> JobRunner::may_start() const {
  if (job_) return std::unexpected(CommandError(CommandError::JobRunning));
  if (core_.watch.restarting() || core_.view.reset_to_continue()) {
    return std::unexpected(CommandError(CommandError::Restarting));
  }
  // Before the alarm's own refusal, whose unlock a halted board refuses.
  if (auto gate = core_.gate_halted_board(); !gate) return gate;
  if (auto gate = core_.gate_idle({GrblState::Idle}); !gate) return gate;
  if (auto gate = gate_restarted_board(core_.view); !gate) return gate;
  // The job's checks read what the start-up queries bring, and a query
  // sent after the job's first lines would be refused as busy.
  if (core_.startup.pending()) return std::unexpected(CommandError(CommandError::ControllerUnread));
  if (core_.options.firmware_family == FirmwareFamily::Duet && !board_file_tools_) {
    return std::unexpected(CommandError(CommandError::Unsupported));
  }
  return {};
}

JobCheckBasis JobRunner::check_basis() const {
  // A Duet board runs the file itself, its stops turned into the board's
  // own pause; a controller that announced tool changes gets M6 as it is
  // when the profile leaves them to it.
  const MachineOptions& options = core_.options;
  const bool duet = options.firmware_family == FirmwareFamily::Duet;
  const bool controller_changes_tools = options.tool_change_m6 && core_.view.capabilities().tc;
  return JobCheckBasis{.snapshot = preflight::read_by_dry_run(core_.snapshot()),
                       .pause_at_tool_changes = options.stop_on_m6 && !controller_changes_tools,
                       .pause_at_optional_stops = options.stop_on_m1,
                       .board_runs_file = duet,
                       .size_limit = size_limit_,
                       .position_unreported = core_.view.lines_at_last_report() <= core_.view.lines_at_last_ack(),
                       .controller_unread = core_.startup.pending()};
}

std::expected<JobStartReport, CommandError> JobRunner::start(std::string_view text, std::uint64_t token,
                                                             ConfirmAction presented,
                                                             const preflight::JobCheckRequest& request) {
  if (auto refused = may_start(); !refused) return std::unexpected(refused.error());
  return start_checked(check_job(text, check_basis(), request), token, presented);
}

std::expected<JobStartReport, CommandError> JobRunner::start_checked(CheckedJob checked, std::uint64_t token,
                                                                     ConfirmAction presented) {
  if (auto refused = may_start(); !refused) return std::unexpected(refused.error());
  // Checked before the controller was read, the job read no offsets: told
  // as the start it was would have been, not as a machine that changed.
  if (checked.basis.controller_unread) return std::unexpected(CommandError(CommandError::ControllerUnread));
  // Whatever the check read must still be so: the position it starts
  // from, the offsets, the modes, the zones and the loader's rules.
  if (checked.basis != check_basis()) return std::unexpected(CommandError(CommandError::JobCheckOutdated));
  // A line that changes the work offsets went, and no report has brought
  // them since: the job was checked on the old ones and would run on the
  // new ones, past the travel or into a zone it was checked against.
  if (checked.basis.snapshot.offsets_changed) {
    return std::unexpected(CommandError::text_of(go_to::unknown_work_offset_refusal()));
  }
  if (!checked.program) return std::unexpected(checked.program.error());
  preflight::PreflightReport& report = checked.report;
  if (!report.ok()) {
    tell_findings(report.findings, preflight::Severity::Blocking);
    return std::unexpected(CommandError::preflight_blocked(std::move(report)));
  }
  BoardFileText board_content;
  if (checked.basis.board_runs_file) {
    auto content = board_file_content(checked.board_text, &*checked.program);
    if (!content) return std::unexpected(std::move(content.error()));
    board_content = std::move(*content);
  }
  // Only a job that may start uses up its confirmation.
  if (auto confirmed = core_.consume_confirmation(token, presented, ConfirmAction::StartJob); !confirmed) {
    return std::unexpected(confirmed.error());
  }

  const preflight::JobCheckRequest& request = checked.request;
  if (request.project_zones) core_.project_zones = keepout::validate_zones(*request.project_zones);
  core_.probing.tool_changed();

  JobStartReport started;
  for (const auto& finding : report.findings) {
    if (finding.is_warning()) started.warnings.emplace_back(finding.line, finding.message);
  }
  started.off = std::move(report.keep_out.off);
  JobProgram& program = *checked.program;
  started.lines = program.line_count();
  started.stops = program.stops().size();

  job_ = Job{.modal = core_.view.modal_state().value_or(gcode::ModalState{}),
             .check_request = std::make_shared<const preflight::JobCheckRequest>(std::move(checked.request)),
             .program = std::make_shared<const JobProgram>(std::move(program)),
             .board_file = std::nullopt,
             .board_file_started = false,
             .phase = phase::Streaming{},
             .next_line = 0,
             .acked_lines = 0,
             .board_lines_done = 0,
             .explicit_motion_pending = false,
             .incremental_distances = report.incremental_distances,
             .left_high_at = std::nullopt};
  core_.view.forget_expectations();
  if (checked.basis.board_runs_file) send_board_file(std::move(board_content));

  core_.notice(kNoticeInfo, i18n::format("job démarré ({} lignes)", "job started ({} lines)", started.lines));
  core_.event(event::JobStarted{started.lines});
  core_.pump();
  return started;
}

void JobRunner::tell_findings(std::span<const preflight::PreflightFinding> findings, preflight::Severity severity) {
  for (const auto& finding : findings) {
    if (finding.severity != severity) continue;
    core_.notice(kNoticeWarning,
                 finding.line ? i18n::format("contrôle avant envoi, ligne {} : {}", "pre-send check, line {}: {}",
                                             *finding.line, finding.message)
                              : i18n::format("contrôle avant envoi : {}", "pre-send check: {}", finding.message));
  }
}

bool JobRunner::pump_line() {
  if (board_frame_) return send_waiting_board_frame();
  if (!job_ || job_->board_file || !job_->in<phase::Streaming>()) return false;
  Job& job = *job_;
  // Nothing of the job may follow a probing move before its answer, since
  // where the tool stops is not known in advance.
  if (core_.sender.job_probe_in_flight()) return false;
  if (job.next_line >= job.program->line_count()) {
    job.phase = phase::Finishing{JobMarker::of(JobMarker::EndOfJob)};
    queue_marker(JobMarker::of(JobMarker::EndOfJob));
    return true;
  }
  if (const JobStop* stop = job.program->stop_at(job.next_line)) {
    ++job.next_line;  // the placeholder is never sent
    const JobMarker marker = JobMarker::of_stop(*stop);
    job.phase = phase::Finishing{marker};
    queue_marker(marker);
    core_.notice(kNoticeInfo,
                 i18n::format("{} : fin des mouvements en cours", "{}: finishing the current moves", stop->describe()));
    return true;
  }

  const std::string_view line = *job.program->line(job.next_line);
  const std::uint32_t source = job.program->source_line(job.next_line);
  std::string text = job.explicit_motion_pending
                         ? gcode::explicit_motion(line, job.modal.motion, job.modal.probe_sub_code)
                         : std::string(line);
  if (!core_.make_sendable(text, true, source)) {
    stop();
    return false;
  }
  if (!core_.fits(text.size())) return false;

  ++job.next_line;
  job.explicit_motion_pending = false;
  thread_local std::vector<gcode::Word> words;
  LineModes modes;
  if (gcode::parse_words(text, words)) {
    job.modal.apply_words(words);
    modes = LineModes::of_words(words);
    if (std::any_of(words.begin(), words.end(), [](const gcode::Word& w) { return w.is('M', 6); })) {
      core_.tool_in_spindle = job.modal.tool;
      core_.probing.tool_changed();
    }
  }
  core_.send_line(std::move(text), LineKind::JobLine, true, source, std::nullopt, modes);
  return true;
}

void JobRunner::queue_marker(JobMarker marker) { core_.sender.queue_marker(std::move(marker)); }

void JobRunner::line_answered(const InFlightLine& line) {
  if (!job_) return;
  switch (line.kind) {
    case LineKind::JobLine: ++job_->acked_lines; break;
    case LineKind::Marker:
      if (line.marker) on_marker_done(*line.marker);
      break;
    case LineKind::BoardFileStart:
      if (job_->board_file) {
        job_->board_file_started = true;
        core_.notice(kNoticeInfo, i18n::format("la carte usine le fichier {}", "the board is running file {}",
                                               job_->board_file->name));
      }
      break;
    default: break;
  }
}

void JobRunner::on_marker_done(const JobMarker& marker) {
  Job& job = *job_;
  if (const auto* finishing = std::get_if<phase::Finishing>(&job.phase); finishing && finishing->marker == marker) {
    switch (marker.kind) {
      case JobMarker::EndOfJob: finish(); return;
      case JobMarker::ToolChange:
      case JobMarker::ProgramStop:
        ++job.acked_lines;  // the marker stands for the stop's placeholder line
        [[fallthrough]];
      case JobMarker::PauseRequested:
        job.phase = phase::MovesDone{marker};
        core_.sender.push('?');  // a fresh report tells where the machine stopped
        return;
      case JobMarker::PauseActionsDone: return;
    }
  }
  if (const auto* retracting = std::get_if<phase::Retracting>(&job.phase);
      retracting && marker.kind == JobMarker::PauseActionsDone) {
    job.phase = phase::Retracted{retracting->park};
  }
}

void JobRunner::finish() {
  const gcode::ModalState& modal = job_->modal;
  if (modal.spindle != 0) {
    core_.queue_line("M5", LineKind::Command);
    core_.notice(kNoticeInfo, i18n::text_string("broche arrêtée en fin de job (le programme ne l'arrêtait pas)",
                                                "spindle stopped at the end of the job (the program did not stop it)"));
  }
  if (modal.flood || modal.mist) core_.queue_line("M9", LineKind::Command);
  core_.sender.push('?');
  end(true);
}

void JobRunner::after_report() {
  Job& job = *job_;
  const StatusReport& status = core_.view.status();
  if (job.board_file && status.board_file) {
    // Program lines whose start the board has passed. Source lines only grow
    // along the program, so the count is a partition point.
    const auto& offsets = job.board_file->line_offsets;
    const std::uint64_t position = status.board_file->position;
    const auto& sources = job.program->source_lines();
    const auto passed = std::partition_point(sources.begin(), sources.end(), [&](std::uint32_t source) {
      return source >= 1 && source - 1 < offsets.size() && offsets[source - 1] < position;
    });
    const auto passed_lines = static_cast<std::uint64_t>(passed - sources.begin());
    job.acked_lines = std::max(job.acked_lines, passed_lines);
    if (status.state.kind == GrblState::Hold && status.state.sub_state == 0 && !job.board_resume_pending) {
      job.board_lines_done = std::max(job.board_lines_done, passed_lines);
    }
  }

  const GrblState state = status.state;
  if (job.board_hold_deferred && status.board_file) {
    job.board_hold_deferred = false;
    core_.sender.push('!');
  }
  if (job.board_file && state.kind != GrblState::Hold) job.board_resume_pending = false;
  if (board_paused_at_stop()) return;
  if (job.in<phase::Streaming>()) {
    if (state.kind == GrblState::Hold && !job.board_resume_pending) {
      job.phase = phase::Held{PauseMode::Hold, false, false, true};
    }
  } else if (const auto* held = std::get_if<phase::Held>(&job.phase)) {
    // A hold only reported, and the machine runs again before it stood
    // still: the job runs on.
    if (held->from_report && !held->hold_confirmed && state.kind == GrblState::Run) {
      job.phase = phase::Streaming{};
    } else {
      holds_seen_in_report();
    }
  } else if (job.in<phase::MovesDone>()) {
    park_when_still();
  } else if (job.in<phase::Retracted>()) {
    parked_when_idle();
  } else if (const auto* stopping = std::get_if<phase::Stopping>(&job.phase); stopping && !stopping->reset_sent) {
    if (stands_still_after_hold(state)) reset_for_stop();
  }
}

bool JobRunner::board_paused_at_stop() {
  Job& job = *job_;
  const StatusReport& status = core_.view.status();
  const GrblState state = status.state;
  if (!job.board_file || !status.board_file || job.board_resume_pending) return false;
  if (state.kind != GrblState::Hold || state.sub_state != 0) return false;
  const auto* held = std::get_if<phase::Held>(&job.phase);
  if (!job.in<phase::Streaming>() && !(held && held->from_report)) return false;
  const auto pause = job.board_file->pauses.find(status.board_file->position);
  if (pause == job.board_file->pauses.end()) return false;
  const JobStop* stop = job.program->stop_at(pause->second);
  if (stop == nullptr) return false;
  // The board read its lines, not the hub: the modes the way back restores
  // are those its lines leave up to the stop.
  thread_local std::vector<gcode::Word> words;
  for (std::size_t i = 0; i < pause->second; ++i) {
    if (gcode::parse_words(*job.program->line(i), words)) job.modal.apply_words(words);
  }
  job.acked_lines = std::max<std::uint64_t>(job.acked_lines, pause->second + std::uint64_t{1});
  job.phase = phase::MovesDone{JobMarker::of_stop(*stop)};
  park_when_still();
  return true;
}

void JobRunner::stop() {
  if (!job_ || job_->in<phase::Stopping>()) return;
  job_->phase = phase::Stopping{core_.clock, false};
  if (core_.resets_at_once_to_stop()) {
    reset_for_stop();
    return;
  }
  core_.sender.push('!');
  core_.notice(kNoticeInfo, i18n::text_string("arrêt du job : maintien d'avance, puis remise à zéro",
                                              "stopping the job: feed hold, then reset"));
}

void JobRunner::reset_for_stop() {
  core_.soft_reset(core_.reset_byte());
  if (job_) {
    if (auto* stopping = std::get_if<phase::Stopping>(&job_->phase)) stopping->reset_sent = true;
  }
}

void JobRunner::abort() {
  // A parked job ends where it stands, unless the controller holds (a
  // pause's hold that reached it once the park was over): it is stopped as
  // a held job is, its reset taking the hold back.
  const std::optional<GrblState> holding = core_.hold();
  if (paused() && !(holding && holding->kind == GrblState::Hold)) {
    end(false);
  } else {
    stop();
  }
}

void JobRunner::end(bool completed) {
  if (!job_) return;
  gcode::ModalState modal = job_->modal;
  // A job that ends in its park leaves the controller in the work system
  // the park left, a G55 typed there included: the job's own comes back
  // only with its way back. The next job that names none runs there.
  if (paused()) {
    if (const auto now = core_.view.modal_state()) modal.work_system = now->work_system;
  }
  job_.reset();
  board_frame_.reset();
  // After a controller reset the controller is back in its own start-up
  // modes, not in those the job left.
  const bool restarting = core_.watch.restarting();
  core_.view.expect(std::nullopt, restarting ? core_.view.expected_modal() : modal);
  core_.notice(kNoticeInfo, completed ? i18n::text_string("job terminé", "job finished")
                                      : i18n::text_string("job interrompu", "job interrupted"));
  core_.event(event::JobEnded{completed});
  const auto& stop_lines = core_.options.accessory_stop_lines;
  if (completed || stop_lines.empty()) return;
  if (restarting) {
    // The recovery after the reset sends them, once.
    if (core_.stop_accessories_after_reset) return;
    for (const auto& line : stop_lines) core_.after_reset_lines.push_back(line);
    return;
  }
  for (const auto& line : stop_lines) core_.queue_line(line, LineKind::Command);
  core_.pump();
}

void JobRunner::board_file_ended(bool completed) {
  if (completed) job_->acked_lines = job_->program->line_count();
  end(completed);
}

void JobRunner::timers() {
  if (!job_) return;
  Job& job = *job_;
  if (const auto* stopping = std::get_if<phase::Stopping>(&job.phase)) {
    if (!stopping->reset_sent && elapsed(core_.clock, stopping->since) > core_.options.pause_finish_ms) {
      reset_for_stop();
    } else if (stopping->reset_sent && !core_.watch.restarting()) {
      // The controller never greeted after the stop's reset, and the reset
      // watch has given up on it: the job is over all the same.
      end(false);
    }
  } else if (const auto* warming = std::get_if<phase::WarmingUp>(&job.phase);
             warming && core_.clock >= warming->deadline) {
    core_.sender.push('~');
    job.phase = phase::Streaming{};
    core_.notice(kNoticeInfo, i18n::text_string("reprise", "resuming"));
    core_.event(event::Resuming{});
  }
}

std::expected<BoardFileText, CommandError> JobRunner::board_file_content(std::string_view text,
                                                                        const JobProgram* program) const {
  if (!board_file_tools_) return std::unexpected(CommandError(CommandError::Unsupported));
  BoardFileText content = board_file_text(text, program, board_file_tools_);
  // A frame larger than the translator takes would not reach the board as
  // the file it is: the job is refused before anything goes out.
  if (content.content.size() > board_file_tools_.max_content) {
    constexpr double kMib = 1024.0 * 1024.0;
    const std::string size = i18n::format_trimmed(static_cast<double>(content.content.size()) / kMib, 1);
    const std::string most = i18n::format_trimmed(static_cast<double>(board_file_tools_.max_content) / kMib, 1);
    return std::unexpected(CommandError::text_of(
        i18n::format("job trop gros pour la carte : {} Mio une fois le mouvement écrit sur chaque ligne, {} Mio au "
                     "plus ; découpez-le en plusieurs jobs",
                     "job too large for the board: {} MiB once the motion is written on every line, {} MiB at "
                     "most; split it into several jobs",
                     size, most)));
  }
  return content;
}

std::expected<void, CommandError> JobRunner::upload_file(std::string_view text) {
  auto content = board_file_content(text, nullptr);
  if (!content) return std::unexpected(std::move(content.error()));
  send_board_file(std::move(*content));
  return {};
}

void JobRunner::send_board_file(BoardFileText content) {
  BoardFile file{std::string(kBoardFileName), std::move(content.line_offsets), std::move(content.pauses)};
  core_.notice(kNoticeInfo, i18n::format("envoi du fichier {} à la carte ({} octets), puis usinage par la carte",
                                         "sending file {} to the board ({} bytes), then the board runs it", file.name,
                                         content.content.size()));
  board_frame_ = board_file_tools_.encode_file_frame(file.name, content.content);
  if (!job_) {
    send_waiting_board_frame();
    return;
  }
  job_->next_line = job_->program->line_count();  // the hub sends none of its lines
  job_->board_file = std::move(file);
  job_->board_file_started = false;
  // The frame goes around the line queue, straight to the board: a line
  // queued before the start (a probe's new work zero, say) would otherwise
  // reach the board after the file has started, and the job run on the
  // old zero. The pump sends it once those lines are answered.
}

bool JobRunner::send_waiting_board_frame() {
  // A pause asked before the file went lets it go: the board is held once
  // it runs it.
  const bool runs = job_ && (job_->in<phase::Streaming>() || job_->board_hold_deferred);
  if (job_ && (!runs || !core_.sender.settled())) return false;
  core_.sender.append(std::move(*board_frame_));
  board_frame_.reset();
  std::string start = "M32 \"" + std::string(kBoardFileName) + "\"";
  core_.sender.expect_answer(InFlightLine{std::move(start), LineKind::BoardFileStart, false, 0, 0, std::nullopt});
  return true;
}

}  // namespace vemro::machine
