// The running job inside the Machine: its start after the dry run, the
// pump's share of the sending, the markers that stop it cleanly, its end,
// the controlled and emergency stops, and the file run by a board.
//
// Every stop goes through a marker ("G4 P0", which the controller answers
// only once every move before it has finished), so that nothing is done to a
// machine that may still be moving.
#include <algorithm>
#include <utility>

#include "i18n/text.hpp"
#include "gcode/gcode_lines.hpp"
#include "gcode/gcode_words.hpp"
#include "checks/keepout_check.hpp"
#include "machine/machine.hpp"
#include "checks/preflight.hpp"

namespace vemro::machine {

namespace {

// Carries one job, held in job_, from its start to its end as a chain of phases. start_job fills
// job_ in the Streaming phase and pump_job_line sends from it; a stop in the program or its last
// line puts the job in Finishing, where nothing more is sent until job_line_answered brings the
// marker's answer to on_marker_done. Status reports (job_after_report) and the clock (job_timers)
// move the other phases on. A board that runs the file itself skips the line sending:
// upload_job_file hands it over and progress comes from the reported file position. Here job_ is
// cleared in end_job alone.
constexpr std::string_view kBoardFileName = "vemro.gcode";

// A probing move: nothing of the job may follow it before its answer, since
// where the tool stops is not known in advance.
bool is_probing_line(std::string_view text) {
  // Looks for each '3' and tests its neighbours, so a '3' elsewhere does not end the search: in
  // "X3 G38.2" the first one follows an X and is passed over, the second sits between G and 8 and
  // matches. The two bounds tests keep the neighbours inside the text.
  for (std::size_t at = text.find('3'); at != std::string_view::npos; at = text.find('3', at + 1)) {
    if (at > 0 && (text[at - 1] == 'G' || text[at - 1] == 'g') && at + 1 < text.size() && text[at + 1] == '8') {
      return true;
    }
  }
  return false;
}

// The times are unsigned: without the test, a start later than now would wrap to a huge span and
// set off the timeout in job_timers. With it, now 5 and since 8 give 0.
std::uint64_t elapsed(std::uint64_t now, std::uint64_t since) { return now > since ? now - since : 0; }

}  // namespace

bool Machine::job_loaded() const { return job_.has_value(); }

// Only the Paused phase counts. A job still held, retracting or waiting for its marker is not
// paused yet, so abort_job takes the hold and reset route for it.
bool Machine::job_paused() const { return job_ && job_->in<phase::Paused>(); }

bool Machine::job_has_board_file() const { return job_ && job_->board_file.has_value(); }

// The refusals come first and the changes to the machine's state last, so a job refused on the way
// leaves job_, the zones and the expected position as they were.
std::expected<JobStartReport, CommandError> Machine::start_job(std::string_view text, std::uint64_t token,
                                                               ConfirmAction presented,
                                                               const preflight::JobCheckRequest& request) {
  if (job_) return std::unexpected(CommandError(CommandError::JobRunning));
  if (restarting() || reset_to_continue_) return std::unexpected(CommandError(CommandError::Restarting));
  if (auto gate = gate_idle({GrblState::Idle}); !gate) return std::unexpected(gate.error());

  // A Duet board runs the file itself; a controller that announced tool
  // changes gets M6 as it is when the profile leaves them to it.
  const bool duet = options_.firmware_family == FirmwareFamily::Duet;
  // Both are needed: the user's option and the controller's own announcement. With either one
  // missing, M6 follows stop_on_m6 like on any other controller.
  const bool controller_changes_tools = options_.tool_change_m6 && capabilities_.tc;
  if (duet && !board_file_tools_) return std::unexpected(CommandError(CommandError::Unsupported));
  auto program = JobProgram::load(text, options_.stop_on_m6 && !duet && !controller_changes_tools,
                                  options_.stop_on_m1 && !duet, job_size_limit_);
  // The loader says what is wrong ("job too large"): the user is told.
  if (!program) return std::unexpected(CommandError::invalid_value(std::move(program.error())));
  if (program->line_count() == 0) return std::unexpected(CommandError(CommandError::EmptyJob));

  // The dry run reads the original text and starts from a snapshot of the machine's present state,
  // so its result holds for this moment only.
  preflight::PreflightReport report = preflight::dry_run(text, snapshot(), request);
  if (!report.ok()) {
    // Only blocking findings are told on the console; the warnings of a refused job stay in the
    // report carried by the error. That report is moved out after the loop, which still reads it.
    for (const auto& finding : report.findings) {
      if (!finding.is_blocking()) continue;
      notice(kNoticeWarning,
             finding.line ? i18n::format("contrôle avant envoi, ligne {} : {}", "pre-send check, line {}: {}",
                                         *finding.line, finding.message)
                          : i18n::format("contrôle avant envoi : {}", "pre-send check: {}", finding.message));
    }
    return std::unexpected(CommandError::preflight_blocked(std::move(report)));
  }
  // Only a job that may start uses up its confirmation.
  if (auto confirmed = consume_confirmation(token, presented, ConfirmAction::StartJob); !confirmed) {
    return std::unexpected(confirmed.error());
  }

  // A request without zones leaves the earlier project zones in force.
  if (request.project_zones) project_zones_ = keepout::validate_zones(*request.project_zones);
  ++tool_setter_.tool_generation;

  JobStartReport started;
  for (const auto& finding : report.findings) {
    if (finding.is_warning()) started.warnings.emplace_back(finding.line, finding.message);
  }
  started.off = std::move(report.keep_out.off);
  // Both counts are read while program still holds the lines: it is moved into the Job just below.
  started.lines = program->line_count();
  started.stops = program->stops().size();

  // Starts from the controller's known modes, or the defaults when none are known. pump_job_line
  // then updates them line by line, and finish_job and end_job rely on the result.
  Job job{.modal = modal_state().value_or(gcode::ModalState{}),
          .check_request = request,
          .program = std::move(*program),
          .board_file = std::nullopt,
          .board_file_started = false,
          .phase = phase::Streaming{},
          .next_line = 0,
          .acked_lines = 0,
          .explicit_motion_pending = false};
  job_ = std::move(job);
  expected_position_.reset();
  expected_modal_.reset();
  // Must come after job_ is set, since the upload records the board file in it, and before pump(),
  // which would otherwise find a streaming job without a board file and send its lines one by one.
  if (duet) upload_job_file(text);

  notice(kNoticeInfo, i18n::format("job démarré ({} lignes)", "job started ({} lines)", started.lines));
  // Queued before the pump runs, so the owner sees the start ahead of any event the first lines
  // cause.
  events_.push_back(event::JobStarted{started.lines});
  pump();
  return started;
}

// Takes at most one step per call. True means a line was sent or a marker queued; false means
// nothing can go now, and apart from a line refused by make_sendable the job is left untouched for
// the next call.
bool Machine::pump_job_line() {
  if (!job_ || job_->board_file || !job_->in<phase::Streaming>()) return false;
  Job& job = *job_;
  // Holds back whatever comes next, markers included, while a probing line of the job is
  // unanswered.
  if (std::any_of(in_flight_.begin(), in_flight_.end(),
                  [](const InFlightLine& line) { return line.is_job && is_probing_line(line.text); })) {
    return false;
  }
  // With 10 lines, next_line reaches 10 once the last is sent. Leaving Streaming here is also what
  // keeps the end marker from being queued again on the next call.
  if (job.next_line >= job.program.line_count()) {
    job.phase = phase::Finishing{JobMarker::of(JobMarker::EndOfJob)};
    queue_marker(JobMarker::of(JobMarker::EndOfJob));
    return true;
  }
  if (const JobStop* stop = job.program.stop_at(job.next_line)) {
    ++job.next_line;  // the placeholder is never sent
    const JobMarker marker = JobMarker::of_stop(*stop);
    job.phase = phase::Finishing{marker};
    queue_marker(marker);
    notice(kNoticeInfo, i18n::format("{} : fin des mouvements en cours", "{}: finishing the current moves",
                                     stop->describe()));
    return true;
  }

  const std::string_view line = *job.program.line(job.next_line);
  const std::uint32_t source = job.program.source_line(job.next_line);
  std::string text = job.explicit_motion_pending
                         ? gcode::explicit_motion(line, job.modal.motion, job.modal.probe_sub_code)
                         : std::string(line);
  // A line that cannot be sent stops the whole job rather than being skipped: the lines after it
  // may depend on its position or modes.
  if (!make_sendable(text, true, source)) {
    stop_job();
    return false;
  }
  // Returns before next_line and explicit_motion_pending change, so a line that has to wait is
  // built again in the same way next time.
  if (!fits(text.size())) return false;

  ++job.next_line;
  job.explicit_motion_pending = false;
  // Kept between calls to reuse its storage. A line that does not parse is still sent, but leaves
  // the tracked modes as they were.
  thread_local std::vector<gcode::Word> words;
  if (gcode::parse_words(text, words)) {
    // The modes are followed as lines are sent, not as they are answered, so job.modal can run
    // ahead of the machine by the lines in flight.
    job.modal.apply_words(words);
    for (const auto& word : words) {
      if (word.is('G', 20)) controller_inches_ = true;
      if (word.is('G', 21)) controller_inches_ = false;
    }
    // Comes after apply_words, so the tool is read with this line's own words already applied.
    if (std::any_of(words.begin(), words.end(), [](const gcode::Word& w) { return w.is('M', 6); })) {
      tool_in_spindle_ = job.modal.tool;
      ++tool_setter_.tool_generation;
    }
  }
  send_line(std::move(text), LineKind::JobLine, true, source);
  return true;
}

// The marker waits in pending_ and travels with its command, so that its answer can be compared
// with the one the phase is waiting for.
void Machine::queue_marker(JobMarker marker) {
  pending_.push_back(PendingCommand{"G4 P0", LineKind::Marker, std::move(marker)});
}

// Answers that arrive after the job has ended are dropped here, which is why on_marker_done may
// use job_ without a test.
void Machine::job_line_answered(const InFlightLine& line) {
  if (!job_) return;
  switch (line.kind) {
    case LineKind::JobLine:
      ++job_->acked_lines;
      break;
    case LineKind::Marker:
      if (line.marker) on_marker_done(*line.marker);
      break;
    case LineKind::BoardFileStart:
      if (job_->board_file) {
        job_->board_file_started = true;
        notice(kNoticeInfo, i18n::format("la carte usine le fichier {}", "the board is running file {}",
                                         job_->board_file->name));
      }
      break;
    default:
      break;
  }
}

void Machine::on_marker_done(const JobMarker& marker) {
  Job& job = *job_;
  // The answered marker must be the one awaited. If stop_job has moved the job to Stopping
  // meanwhile, a late answer matches neither branch and changes nothing.
  if (const auto* finishing = std::get_if<phase::Finishing>(&job.phase); finishing && finishing->marker == marker) {
    switch (marker.kind) {
      case JobMarker::EndOfJob:
        // finish_job ends in end_job, which destroys the job that the local reference names:
        // nothing may use it after this call.
        finish_job();
        return;
      case JobMarker::ToolChange:
      case JobMarker::ProgramStop:
        // Lets the count reach the total: 10 lines with one stop give 9 line answers and 1 marker.
        // A pause asked for by the user has no placeholder and enters below this step.
        ++job.acked_lines;  // the marker stands for the stop's placeholder line
        [[fallthrough]];
      case JobMarker::PauseRequested:
        job.phase = phase::MovesDone{marker};
        output_.push_back('?');  // a fresh report tells where the machine stopped
        return;
      case JobMarker::PauseActionsDone:
        return;
    }
  }
  if (const auto* retracting = std::get_if<phase::Retracting>(&job.phase);
      retracting && marker.kind == JobMarker::PauseActionsDone) {
    // The new phase copies park before the assignment replaces the phase that retracting points
    // into.
    job.phase = phase::Retracted{retracting->park};
  }
}

// The closing lines are queued before end_job, because modal refers into job_ and is gone
// afterwards. The test on the tracked modes avoids sending M5 or M9 when the program already
// stopped everything.
void Machine::finish_job() {
  const gcode::ModalState& modal = job_->modal;
  if (modal.spindle != 0) {
    queue_line("M5", LineKind::Command);
    notice(kNoticeInfo, i18n::text_string("broche arrêtée en fin de job (le programme ne l'arrêtait pas)",
                                               "spindle stopped at the end of the job (the program did not "
                                               "stop it)"));
  }
  if (modal.flood || modal.mist) queue_line("M9", LineKind::Command);
  output_.push_back('?');
  end_job(true);
}

// Needs a loaded job: job_ is used without a test.
void Machine::job_after_report() {
  Job& job = *job_;
  if (job.board_file && status_.board_file) {
    // Program lines whose start the board has passed. Source lines only grow
    // along the program, so the count is a partition point.
    const auto& offsets = job.board_file->line_offsets;
    const std::uint64_t position = status_.board_file->position;
    const auto& sources = job.program.source_lines();
    const auto passed = std::partition_point(sources.begin(), sources.end(), [&](std::uint32_t source) {
      return source >= 1 && source - 1 < offsets.size() && offsets[source - 1] < position;
    });
    // The maximum keeps the progress from going back when a report gives an earlier position.
    job.acked_lines = std::max<std::uint64_t>(job.acked_lines, static_cast<std::uint64_t>(passed - sources.begin()));
  }

  const GrblState state = status_.state;
  if (job.in<phase::Streaming>()) {
    // A hold seen while streaming takes the job out of Streaming, so pump_job_line sends no more
    // lines into it.
    if (state.kind == GrblState::Hold) job.phase = phase::Held{PauseMode::Hold, false, false};
  } else if (job.in<phase::Held>()) {
    holds_seen_in_report();
  } else if (job.in<phase::MovesDone>()) {
    park_when_still();
  } else if (job.in<phase::Retracted>()) {
    parked_when_idle();
  } else if (const auto* stopping = std::get_if<phase::Stopping>(&job.phase); stopping && !stopping->reset_sent) {
    // In Grbl's reports Hold:0 is a completed hold and Hold:1 one still slowing down; Door:1 is
    // likewise at rest. Resetting during a move would lose the position, hence the wait.
    const bool still = state.kind == GrblState::Idle || (state.kind == GrblState::Door && state.sub_state == 1) ||
                       (state.kind == GrblState::Hold && state.sub_state == 0);
    if (still) reset_for_stop();
  }
}

// First half of the stop: the hold goes straight to output_, ahead of queued commands. The reset
// follows from job_after_report once the machine is still, or from job_timers if no such report
// comes. A repeated call returns early, so it cannot push back that time limit.
void Machine::stop_job() {
  if (!job_ || job_->in<phase::Stopping>()) return;
  job_->phase = phase::Stopping{clock_, false};
  output_.push_back('!');
  notice(kNoticeInfo, i18n::text_string("arrêt du job : maintien d'avance, puis remise à zéro",
                                             "stopping the job: feed hold, then reset"));
}

void Machine::reset_for_stop() {
  soft_reset(options_.firmware_family == FirmwareFamily::Marlin ? 0x19 : 0x18);
  if (job_) {
    // The phase is looked up after the reset, not through a pointer taken before it. reset_sent
    // then keeps later reports and timers from sending another.
    if (auto* stopping = std::get_if<phase::Stopping>(&job_->phase)) stopping->reset_sent = true;
  }
}

// A paused job ends at once, without hold or reset; its unsent lines go with job_.
void Machine::abort_job() {
  if (job_paused()) {
    end_job(false);
  } else {
    stop_job();
  }
}

void Machine::emergency_stop() {
  soft_reset(0x18);
  // Both flags are set before end_job, which reads the second one to leave the accessory lines to
  // the recovery; otherwise they would be queued twice.
  stop_spindle_after_reset_ = true;
  stop_accessories_after_reset_ = true;
  notice(kNoticeWarning, i18n::text_string("ARRÊT : remise à zéro immédiate du contrôleur",
                                                "STOP: immediate controller reset"));
  end_job(false);
}

// Without a job it does nothing, so a second call queues no second JobEnded.
void Machine::end_job(bool completed) {
  if (!job_) return;
  const gcode::ModalState modal = job_->modal;
  // Cleared before the event and the pump, so pump_job_line cannot send another line of the job.
  // The modes were copied out just above for this reason.
  job_.reset();
  // After a controller reset the controller is back in its own start-up
  // modes, not in those the job left.
  if (!restarting()) expected_modal_ = modal;
  expected_position_.reset();
  notice(kNoticeInfo, std::string(completed ? i18n::text("job terminé", "job finished")
                                            : i18n::text("job interrompu", "job interrupted")));
  events_.push_back(event::JobEnded{completed});
  if (completed || options_.accessory_stop_lines.empty()) return;
  if (restarting()) {
    // The recovery after the reset sends them, once.
    if (stop_accessories_after_reset_) return;
    // The controller is restarting and the recovery has not been told to stop the accessories, so
    // the lines wait for the end of the reset instead of being queued now.
    for (const auto& line : options_.accessory_stop_lines) after_reset_lines_.push_back(line);
    return;
  }
  for (const auto& line : options_.accessory_stop_lines) queue_line(line, LineKind::Command);
  pump();
}

void Machine::job_board_file_ended(bool completed) {
  if (completed) job_->acked_lines = job_->program.line_count();
  end_job(completed);
}

void Machine::job_timers() {
  if (!job_) return;
  Job& job = *job_;
  if (const auto* stopping = std::get_if<phase::Stopping>(&job.phase)) {
    // Fallback for a machine never reported as still. With a limit of 5000 ms and a stop at 1000,
    // the reset goes out at 6001, not at 6000.
    if (!stopping->reset_sent && elapsed(clock_, stopping->since) > options_.pause_finish_ms) {
      reset_for_stop();
    } else if (stopping->reset_sent && !restarting()) {
      // The controller never greeted after the stop's reset, and the reset
      // watch has given up on it: the job is over all the same.
      end_job(false);
    }
  } else if (const auto* warming = std::get_if<phase::WarmingUp>(&job.phase); warming && clock_ >= warming->deadline) {
    // The resume character and the return to Streaming go together: from here pump_job_line sends
    // again.
    output_.push_back('~');
    job.phase = phase::Streaming{};
    notice(kNoticeInfo, i18n::text_string("reprise", "resuming"));
    events_.push_back(event::Resuming{});
  }
}

std::expected<void, CommandError> Machine::list_sd_files() {
  std::string_view query;
  switch (controller_kind_) {
    case ControllerKind::FluidNc: query = "$SD/List"; break;
    case ControllerKind::Smoothieware: query = "$F"; break;
    case ControllerKind::GrblHal:
      if (capabilities_.sd) query = "$F";
      break;
    default: break;
  }
  // Tested before the gates, so a controller that cannot list files gets the same answer in every
  // state. A grblHAL board without the sd capability ends up here too.
  if (query.empty()) return std::unexpected(CommandError(CommandError::Unsupported));
  if (auto gate = gate_restart(); !gate) return gate;
  if (auto gate = gate_job(); !gate) return gate;
  if (auto gate = gate_idle({GrblState::Idle}); !gate) return gate;
  // Cleared only once the request is accepted: a refused one keeps the previous list.
  sd_files_.clear();
  queue_line(std::string(query), LineKind::Query);
  pump();
  return {};
}

void Machine::upload_job_file(std::string_view text) {
  if (!board_file_tools_) return;
  const std::string content = board_file_tools_.make_motion_explicit(text);
  BoardFile file{std::string(kBoardFileName), {}};
  // Entry n holds the byte where line n + 1 starts. "G21\nG0X1\nM2\n" gives 0, 4, 9; its final
  // newline opens no line. The offsets are taken on the rewritten content, the file the board
  // reads, and job_after_report looks them up by source line, so the rewrite has to keep the line
  // numbering.
  file.line_offsets.push_back(0);
  for (std::size_t at = content.find('\n'); at != std::string::npos; at = content.find('\n', at + 1)) {
    if (at + 1 < content.size()) file.line_offsets.push_back(at + 1);
  }
  if (job_) {
    job_->next_line = job_->program.line_count();  // the hub sends none of its lines
    job_->board_file = file;
    job_->board_file_started = false;
  }
  output_.append(board_file_tools_.encode_file_frame(file.name, content));
  std::string start = "M32 \"" + file.name + "\"";
  // Recorded by hand because the file does not go through send_line. The entry's kind lets
  // job_line_answered recognise the answer and mark the file as started.
  in_flight_.push_back(InFlightLine{std::move(start), LineKind::BoardFileStart, false, 0, 0, std::nullopt});
  notice(kNoticeInfo, i18n::format("envoi du fichier {} à la carte ({} octets), puis usinage par la carte",
                                   "sending file {} to the board ({} bytes), then the board runs it", file.name,
                                   content.size()));
}

}  // namespace vemro::machine
