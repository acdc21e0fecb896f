/*
 * Turns what the driver reports into session state, journal entries and one published status.
 * pump_events drains the driver: each event passes through on_machine_event, then all of them go
 * with the new notices to publish, which writes the status board and bumps the publication count.
 * jobs_ ties a job together: start_job opens it, the reactions record why it may end, and
 * end_job_journal closes it and has the usage counters flushed.
 */
#include "link/session.hpp"

#include <type_traits>
#include <utility>

#include "link/driver_view.hpp"
#include "records/settings_backup.hpp"
#include "usage/timestamp.hpp"

// The session's reactions to the driver's events, its job bookkeeping and
// the publication of its state.
namespace vemro::link {

namespace {

// With 250, a publish at 1000 ms reads the keep-out status and sets the next reading for 1250; one
// at 1100 shows the value kept.
constexpr std::uint64_t kKeepOutEveryMs = 250;

}  // namespace

void Session::pump_events() {
  const std::uint64_t now = now_ms();
  std::vector<LinkEvent> driver_events;
  for (auto& event : machine_.take_events()) {
    // The reaction must read the event first: the next line moves it into the list to publish.
    on_machine_event(event);
    driver_events.push_back(link_event::Machine{std::move(event)});
  }
  // Asks only for notices after the last count seen; storing the new count keeps the next pump
  // from showing them twice.
  auto [driver_notices, emitted] = machine_.notices_since(machine_notices_seen_);
  machine_notices_seen_ = emitted;
  // Skipped when no job runs, so the last count is not overwritten by a driver without a job.
  if (driver_view::job_running(machine_)) jobs_.set_done(driver_view::job_lines_done(machine_));
  // Kept while the state shown is Alarm: a homing from it shows Home.
  if (driver_view::shown_state(machine_).kind != machine::GrblState::Alarm) alarm_.reset();
  publish(std::move(driver_notices), std::move(driver_events), now);
}

// Event types without a branch cause no reaction here, yet pump_events still publishes them.
// Reasons are only recorded as they come; the journal entry waits for JobEnded.
void Session::on_machine_event(const machine::MachineEvent& event) {
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, machine::event::ControllerGreeted>) {
          if (e.restart_warning) jobs_.record_reason(usage::EndReason::board_restarted());
        } else if constexpr (std::is_same_v<E, machine::event::Alarm>) {
          alarm_ = {e.text, e.code};
          jog_watch_.stop();
          jobs_.record_reason(usage::EndReason::alarm(e.code, e.text));
        } else if constexpr (std::is_same_v<E, machine::event::Error>) {
          // An error outside a job's lines is no reason for a job to end. Both tests are separate,
          // as one event may carry both flags.
          if (e.job_line) jobs_.record_reason(usage::EndReason::error(e.code, e.source_line, e.text));
          if (e.board_abandoned_job) jobs_.record_reason(usage::EndReason::board_abandoned(e.text));
        } else if constexpr (std::is_same_v<E, machine::event::JobEnded>) {
          end_job_journal(e.completed);
        } else if constexpr (std::is_same_v<E, machine::event::SettingsRead>) {
          on_settings_read();
        }
      },
      event);
}

// The audit comes first and does not depend on the backup: it is reported even without a settings
// folder or when saving fails.
void Session::on_settings_read() {
  if (const auto facts = options_.audit_facts()) {
    push_event(link_event::SettingsChecked{machine::audit(machine_.settings(), facts, machine_.machine_space())});
  }
  if (!options_.settings_folder) return;
  auto saved = station::SettingsBackup::save(*options_.settings_folder, options_.name, machine_.settings(),
                                             usage::now_unix_ms());
  // Saving has three outcomes: an error, a path to the archived file, or success without a path,
  // which raises no event.
  if (!saved) {
    push_event(link_event::SettingsBackupFailed{std::move(saved.error().text)});
  } else if (*saved) {
    push_event(link_event::SettingsArchived{(*saved)->string()});
  }
}

void Session::publish(std::vector<Notice> driver_notices, std::vector<LinkEvent> driver_events, std::uint64_t now) {
  // The order of the tests ranks the states: a session that is closing shows Closing even though
  // its controller has been heard, and an exit outranks both.
  LinkState link = LinkState::Connecting;
  if (exit_) {
    // Whoever reads the link as disconnected finds it closed too.
    shared_->open.store(false);
    link = LinkState::Disconnected;
  } else if (closing_ != Closing::NotClosing) {
    link = LinkState::Closing;
  } else if (driver_view::heard(machine_)) {
    link = LinkState::Connected;
  }
  const auto job = driver_view::job_view(machine_);
  if (now >= keep_out_due_ms_) {
    keep_out_ = machine_.keep_out_status();
    keep_out_due_ms_ = now + kKeepOutEveryMs;
  }

  shared_->with_status([&](StatusBoard& board) {
    // The driver's entries go before the session's own, so a reaction is listed after the event
    // that caused it.
    for (auto& notice : driver_notices) board.push_notice(std::move(notice));
    for (auto& notice : notices_) board.push_notice(std::move(notice));
    for (auto& event : driver_events) board.push_event(std::move(event));
    for (auto& event : events_) board.push_event(std::move(event));

    LinkStatus& status = board.state();
    driver_view::copy_driver_fields(status, machine_, options_);
    if (keep_out_) status.keep_out = *keep_out_;
    status.target = target_;
    status.virtual_machine = virtual_;
    status.error = lost_;
    // The status object outlives a publish, so an alarm that is over must be cleared here before a
    // present one is set.
    status.alarm.reset();
    if (alarm_) status.alarm = AlarmState{alarm_->first, alarm_->second};
    status.continuous_jog = jog_watch_.active();
    status.link = link;
    status.job_file.reset();
    status.journal_job.reset();
    status.elapsed_s = 0;
    if (job) {
      status.job_state = job->state;
      status.line = job->line;
      // The driver may have a job that jobs_ does not know; then only its state and line are
      // shown.
      if (const auto& running = jobs_.job()) {
        status.job_file = running->file;
        status.journal_job = running->started_utc_ms;
        status.acked = job->acked;
        status.total = job->total;
        // The times are unsigned: a job started at 5000 with now at 4990 would wrap to a huge
        // number, so it gives 0. At 7500 it gives 2.5 seconds.
        status.elapsed_s = static_cast<double>(now >= running->started_ms ? now - running->started_ms : 0) / 1000.0;
      }
    }
  });
  // Their elements have been moved from; left in place, they would be published again as empty
  // shells.
  notices_.clear();
  events_.clear();
  // Raised after the board is written, so whoever sees the new count finds the matching status
  // there.
  shared_->publications.fetch_add(1);
}

// The driver starts the job before anything is noted, so a refused start leaves no trace in jobs_
// or the journal.
std::expected<JobStarted, machine::CommandError> Session::start_job(JobStartRequest request,
                                                                    machine::CheckedJob checked) {
  auto started = machine_.start_checked_job(std::move(checked), request.token, request.presented);
  if (!started) return std::unexpected(std::move(started.error()));
  usage::JobStart start;
  // Without a number from the request, the Unix time in milliseconds identifies the job in the
  // journal.
  start.job = request.journal_job.value_or(usage::now_unix_ms());
  start.file = std::move(request.file);
  start.machine = target_;
  start.lines = started->lines;
  start.device = options_.name;
  start.estimate_s = request.estimate_s;
  start.tools = std::move(request.tools);
  start.zones_off = started->off;
  // Copied now, because start is moved away on the next line.
  const std::uint64_t journal_job = start.job;
  write_journal(jobs_.start(std::move(start), now_ms()));
  return JobStarted{std::move(*started), journal_job};
}

// When jobs_ has no entry to give, neither the journal nor the counters are touched.
void Session::end_job_journal(bool completed) {
  const std::uint64_t now = now_ms();
  auto entry = jobs_.end(completed, now, usage::now_unix_ms(), target_, options_.name);
  if (!entry) return;
  write_journal(std::move(*entry));
  tick_usage(now, true);
}

// Without a journal the entry is dropped; the bookkeeping in jobs_ has already been done by then.
void Session::write_journal(usage::JournalEntry entry) {
  if (journal_) tell_journal(journal_->append(std::move(entry), now_ms()));
}

void Session::tell_journal(const usage::JournalReport& report) {
  for (const auto& error : report.errors) {
    push_notice(machine::kNoticeWarning, error);
    push_event(link_event::JournalError{error});
  }
  if (report.written) push_notice(machine::kNoticeInfo, *report.written);
}

void Session::tick_usage(std::uint64_t now_ms, bool final) {
  if (!usage_.counting()) return;
  // Ticked before the flush, so that the time up to now is part of what is flushed.
  usage_.tick(now_ms, driver_view::busy(machine_), driver_view::spindle_turning(machine_));
  if (auto warning = usage_.flush(now_ms, final)) {
    // The counters are state-folder files: the devices are told as well.
    push_event(link_event::StateFile{options_.counters_file.value_or(std::filesystem::path()).string(), *warning});
    push_notice(machine::kNoticeWarning, std::move(*warning));
  }
}

}  // namespace vemro::link
