// The front's job commands, each handed to the job runner.
#include "i18n/text.hpp"
#include "machine/machine.hpp"
#include "machine/machine_core.hpp"

namespace vemro::machine {

// Passes the Machine's job calls on to the runner in core_->jobs, which holds the job's state and
// rules. Starting and resuming each come in two forms: one call that takes the raw request, and a
// pair in which the caller fetches a basis and later hands back a finished check. The emergency
// stop is the exception to plain forwarding: it acts on the core first, with the reset, the
// recovery flags and the notice, and ends the job last.
std::expected<JobStartReport, CommandError> Machine::start_job(std::string_view text, std::uint64_t token,
                                                               ConfirmAction presented,
                                                               const preflight::JobCheckRequest& request) {
  return core_->jobs.start(text, token, presented, request);
}

JobCheckBasis Machine::job_check_basis() const { return core_->jobs.check_basis(); }

// Takes over the checked job by move, so the caller's copy is spent even when the start is
// refused.
std::expected<JobStartReport, CommandError> Machine::start_checked_job(CheckedJob checked, std::uint64_t token,
                                                                       ConfirmAction presented) {
  return core_->jobs.start_checked(std::move(checked), token, presented);
}

void Machine::set_job_size_limit(std::uint64_t limit) { core_->jobs.set_size_limit(limit); }

std::expected<void, CommandError> Machine::pause_job(PauseMode mode) { return core_->jobs.pause(mode); }

std::expected<void, CommandError> Machine::resume_job(std::uint64_t token, ConfirmAction presented) {
  // The check is made here, on the basis as it stands at this moment, and goes through the same
  // resume call as a check made beforehand.
  return core_->jobs.resume(token, presented, check_resume(core_->jobs.resume_check_basis()));
}

ResumeCheckBasis Machine::resume_check_basis() const { return core_->jobs.resume_check_basis(); }

std::expected<void, CommandError> Machine::resume_checked_job(const CheckedResume& checked, std::uint64_t token,
                                                              ConfirmAction presented) {
  return core_->jobs.resume(token, presented, checked);
}

void Machine::stop_job() { core_->jobs.stop(); }

bool Machine::stop_motion() { return core_->stop_motion(); }

void Machine::abort_job() { core_->jobs.abort(); }

// Only the Duet family has its own wording; any other family gets the Marlin text, so the call
// makes sense only for a board that takes the stop in turn.
std::string stop_on_its_way_text(FirmwareFamily family) {
  if (family == FirmwareFamily::Duet) {
    return i18n::text_string(
        "ARRÊT en route : la carte Duet ne l'a pas encore pris (mémoire de commandes pleine, ou injoignable) ; il "
        "lui est renvoyé jusqu'à ce qu'elle le prenne, et la machine peut encore bouger jusque-là",
        "STOP on its way: the Duet board has not taken it yet (its command buffer full, or out of reach); it is "
        "sent again until it does, and the machine may still move until then");
  }
  return i18n::text_string(
      "ARRÊT en route : la carte Marlin, sans analyseur d'urgence, le lit après la ligne en cours ; la machine peut "
      "encore bouger jusqu'à ce que la carte dise qu'elle est arrêtée",
      "STOP on its way: the Marlin board, without the emergency parser, reads it after the line in hand; the "
      "machine may still move until the board says it has halted");
}

void Machine::emergency_stop() {
  MachineCore& core = *core_;
  // Worked out before the reset, so it describes the board as the stop found it. The bridge is
  // tested first because there may be none. A board that has already halted gets the immediate
  // message, even if its build reads stops in turn.
  const bool in_turn = core.bridge && core.bridge->board_build().stop_in_turn && !core.view.board_halted();
  core.soft_reset(0x18);
  // Set before the job is ended below, so that both are in place when the runner handles an
  // interrupted job.
  core.stop_spindle_after_reset = true;
  core.stop_accessories_after_reset = true;
  if (in_turn) {
    // Set only when the stop must wait its turn: until the board takes it the machine may still
    // move, and the notice says so instead of announcing an immediate reset.
    core.stop_on_its_way = true;
    core.notice(kNoticeWarning, stop_on_its_way_text(core.options.firmware_family));
  } else {
    core.notice(kNoticeWarning,
                i18n::text_string("ARRÊT : remise à zéro immédiate du contrôleur", "STOP: immediate controller reset"));
  }
  core.jobs.end(false);
}

void Machine::end_job(bool completed) { core_->jobs.end(completed); }

std::expected<void, CommandError> Machine::upload_job_file(std::string_view text) {
  return core_->jobs.upload_file(text);
}

void Machine::set_board_file_tools(BoardFileTools tools) { core_->jobs.set_board_file_tools(std::move(tools)); }

}  // namespace vemro::machine
