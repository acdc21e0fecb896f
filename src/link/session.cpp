#include "link/session.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "i18n/text.hpp"
#include "link/driver_view.hpp"

namespace vemro::link {

namespace {

constexpr std::uint8_t kInfo = machine::kNoticeInfo;
constexpr std::uint8_t kWarning = machine::kNoticeWarning;

}  // namespace

Session::Session(std::unique_ptr<Transport> transport, std::shared_ptr<LinkShared> shared, LinkOptions options,
                 std::string target, bool virtual_machine, machine::BridgeFactory make_bridge,
                 machine::BoardFileTools board_file_tools, platform::AppendSteps* journal_steps)
    : machine_(options.machine, std::move(make_bridge)),
      options_(std::move(options)),
      usage_(usage::UsageAccumulator::for_session(options_.counters_file, virtual_machine)),
      target_(std::move(target)),
      transport_(std::move(transport)),
      shared_(std::move(shared)),
      stop_seen_(shared_->stop_count.load()),
      virtual_(virtual_machine) {
  machine_.set_board_file_tools(std::move(board_file_tools));
  if (options_.journal_folder) {
    journal_.emplace(*options_.journal_folder,
                     journal_steps != nullptr ? *journal_steps : platform::system_append_steps());
  }
}

Session::~Session() = default;

void Session::push_notice(std::uint8_t level, std::string text) { notices_.push_back(Notice{std::move(text), level}); }

void Session::push_event(LinkEvent event) { events_.push_back(std::move(event)); }

void Session::run(RequestChannel& requests) {
  guarded([&] {
    machine_.on_link_open(now_ms(), options_.port_found_again);
    push_event(link_event::Opened{target_});
    while (!exit_) {
      // Taken before the checks: work handed over after them ends the read's wait.
      const std::uint64_t rings = shared_->bell.rings();
      check_stop();
      drain_requests(requests);
      check_stop();
      if (exit_) break;
      if (!write_output()) break;
      answer_held_calls();
      const std::uint64_t before = now_ms();
      const std::uint64_t due = next_due_ms();
      transport_->quiet_until(
          std::chrono::steady_clock::now() + std::chrono::milliseconds(due > before ? due - before : 0), shared_->bell,
          rings);
      if (!read_input()) break;
      const std::uint64_t now = now_ms();
      machine_.tick(now);
      tick_usage(now, false);
      if (journal_) tell_journal(journal_->retry(now));
      watch_jog(now);
      drive_closing(now);
      // What the driver answers to the controller goes before anything of
      // this turn is published: a controller that the driver resets after
      // a lost answer gets the reset before the loss is told.
      if (!write_output()) break;
      pump_events();
      answer_held_calls();
    }
  });
  guarded([&] { finish(); });
  refuse_held_calls();
  shared_->open.store(false);
  requests.close_receiver();
}

std::uint64_t Session::next_due_ms() const {
  // The jog watch, the closing sequence and the usage counters look at
  // the clock every turn.
  if (jog_watch_.active() || closing_ != Closing::NotClosing || usage_.counting()) return now_ms();
  std::uint64_t due = machine_.next_timer_ms();
  if (!held_.empty()) due = std::min(due, held_.front().deadline_ms);
  if (const auto retry = journal_ ? journal_->retry_due_ms() : std::nullopt) due = std::min(due, *retry);
  return due;
}

template <class Step>
void Session::guarded(Step step) {
  // An exception leaving this thread would end the whole hub, and with it
  // STOP for every client: the session ends instead, as on a lost link.
  try {
    step();
  } catch (const std::exception& failure) {
    fail(failure.what());
  } catch (...) {
    fail(i18n::text("cause inconnue", "unknown cause"));
  }
}

void Session::fail(std::string_view what) {
  if (lost_) return;
  stop_after_failure();
  link_lost(i18n::format("panne de la session ({})", "session failure ({})", what));
}

void Session::stop_after_failure() {
  // The controller would run on through its buffer, spindle and all, and
  // no client's STOP reaches it until the link is opened again: while the
  // transport still writes, it gets what STOP sends.
  try {
    machine_.emergency_stop();
    const std::string output = machine_.flush_output();
    if (output.empty() || !transport_->write_all(output)) return;
  } catch (...) {
    return;  // nothing more reaches the controller
  }
  push_notice(kWarning, i18n::text_string("panne de la session : ARRÊT envoyé au contrôleur avant de fermer la liaison",
                                          "session failure: STOP sent to the controller before the connection closes"));
}

void Session::run_call(const std::shared_ptr<PendingCall>& call) {
  try {
    if (call->run(*this)) {
      held_.push_back(HeldCall{last_ticket_, now_ms() + machine::Machine::kLineWaitLimitMs, call});
    }
  } catch (...) {
    // Its caller waits for the answer of a call the session has taken.
    call->refuse(LinkError::of(LinkError::Closed));
    throw;
  }
}

std::uint64_t Session::open_ticket() {
  machine_.set_ticket(++last_ticket_);
  return last_ticket_;
}

void Session::answer_held_calls() {
  // A STOP came while they waited: its check, at the next turn's start,
  // answers them.
  if (shared_->stop_count.load() != stop_seen_) return;
  const std::uint64_t now = now_ms();
  bool gave_up = false;
  bool published = false;
  std::erase_if(held_, [&](const HeldCall& held) {
    auto gone = machine_.lines_gone(held.ticket);
    if (!gone && now < held.deadline_ms) return false;
    if (!gone) {
      // A wait that goes on while the controller works (a full planner,
      // a long dwell, a heater) is not a lost answer, but a caller cannot
      // wait on it for ever: the lines are given up, and the caller told.
      gone = std::unexpected(machine_.give_up_lines(held.ticket));
      gave_up = true;
    }
    if (*gone) {
      // Its lines may have gone since the last publication (a translator's
      // replies within the flush): what they began, a homing search say,
      // shows in the state published before the answer.
      if (!std::exchange(published, true)) {
        pump_events();
        note_answer();
      }
      held.call->release();
    } else {
      held.call->refuse(LinkError::refused(machine::CommandError::text_of(std::move(gone->error()))));
    }
    return true;
  });
  // Lines of a call already answered may still be dropped later: no one
  // asks why.
  machine_.forget_unsent_before(held_.empty() ? last_ticket_ + 1 : held_.front().ticket);
  if (gave_up) pump_events();  // the notice of the lines given up
}

void Session::refuse_held_calls() {
  for (const HeldCall& held : std::exchange(held_, {})) held.call->refuse(LinkError::of(LinkError::Closed));
}

void Session::cancel_held_calls() {
  for (const HeldCall& held : std::exchange(held_, {})) {
    // The reset dropped what of their lines still waited and ended the jog
    // cancels they waited for: the driver forgets them.
    (void)machine_.lines_gone(held.ticket);
    held.call->refuse(LinkError::of(LinkError::Cancelled));
  }
}

void Session::check_stop() {
  const std::uint64_t count = shared_->stop_count.load();
  if (count == stop_seen_) return;
  stop_seen_ = count;
  apply_stop();
  if (!exit_) cancel_held_calls();
}

void Session::drain_requests(RequestChannel& requests) {
  while (auto request = requests.try_receive()) {
    if (request->is_close()) {
      begin_closing();
      continue;
    }
    check_stop();
    const std::uint64_t stamp = request->stop_stamp();
    const std::shared_ptr<PendingCall> call = request->take_call();
    if (stamp < stop_seen_) {
      call->refuse(LinkError::of(LinkError::Cancelled));
    } else if (closing_ != Closing::NotClosing || exit_) {
      call->refuse(LinkError::of(LinkError::Closed));
    } else {
      run_call(call);
    }
  }
}

bool Session::write_output() {
  const std::string output = machine_.flush_output();
  if (output.empty()) return true;
  if (auto written = transport_->write_all(output); !written) {
    link_lost(std::move(written.error().text));
    return false;
  }
  return true;
}

bool Session::read_input() {
  auto read = transport_->read(buffer_);
  if (!read) {
    link_lost(std::move(read.error().text));
    return false;
  }
  if (*read > 0) machine_.feed_bytes(std::string_view(buffer_.data(), *read), now_ms());
  return true;
}

void Session::watch_jog(std::uint64_t now) {
  if (!jog_watch_.heartbeat_lost(machine_.status().state.kind, now, shared_->jog_heartbeat_ms.load(),
                                 options_.jog_heartbeat_limit_ms)) {
    return;
  }
  machine_.cancel_jog();
  push_notice(kWarning, i18n::text_string(
                            "déplacement continu arrêté : l'interface ne le renouvelle plus (battement de cœur perdu)",
                            "continuous jog stopped: the interface no longer renews it (heartbeat lost)"));
  push_event(link_event::JogHeartbeatLost{});
}

void Session::drive_closing(std::uint64_t now) {
  if (closing_ == Closing::NotClosing) return;
  if (driver_view::job_running(machine_)) {
    if (now <= closing_deadline_ms_) return;
    push_notice(kWarning, i18n::text_string("fermeture : la machine ne s'arrête pas d'elle-même, ARRÊT",
                                            "closing: the machine does not stop by itself, STOP"));
    apply_stop();
    exit_ = true;
    return;
  }
  // A quiet machine counts as switched off already.
  const bool off = closing_ == Closing::SpindleOffSent || driver_view::quiet(machine_);
  if (!off && machine_.status().state.kind != machine::GrblState::Alarm && machine_.spindle_coolant_off()) {
    push_notice(kInfo, i18n::text_string("fermeture de la liaison : broche et arrosage coupés",
                                         "closing the connection: spindle and coolant off"));
    closing_ = Closing::SpindleOffSent;
    return;
  }
  if (now > closing_deadline_ms_ || (off && driver_view::queues_empty(machine_))) exit_ = true;
}

void Session::apply_stop() {
  if (exit_) return;
  if (driver_view::job_running(machine_)) jobs_.record_reason(usage::EndReason::emergency_stop());
  jog_watch_.stop();
  machine_.emergency_stop();
  // The reset goes out now, ahead of anything the turn would do first.
  write_output();
}

void Session::begin_closing() {
  if (closing_ != Closing::NotClosing || exit_) return;
  jog_watch_.stop();
  machine_.cancel_jog();
  if (driver_view::job_running(machine_)) {
    jobs_.record_reason(usage::EndReason::closed());
    // A parked job ends at once; a moving one gets a controlled stop.
    machine_.abort_job();
    push_notice(kInfo, i18n::text_string("fermeture de la liaison : arrêt du job en cours",
                                         "closing the connection: stopping the running job"));
  }
  closing_deadline_ms_ = now_ms() + options_.closing_grace_ms;
  closing_ = Closing::Closing;
}

void Session::link_lost(std::string reason) {
  if (jobs_.job()) {
    jobs_.record_reason(usage::EndReason::link_lost(reason));
    end_job_journal(false);
  }
  jog_watch_.stop();
  push_notice(kWarning, i18n::format("liaison perdue : {}", "connection lost: {}", reason));
  push_event(link_event::LinkLost{reason});
  lost_ = std::move(reason);
  exit_ = true;
}

std::expected<void, machine::CommandError> Session::controller_reset() {
  // A halted Marlin board takes no reset of ours: refused before anything
  // is noted, as nothing happens.
  if (machine_.board_halted()) return machine_.reset_controller();
  jobs_.record_reason(usage::EndReason::reset());
  jog_watch_.stop();
  // Resets with the controller's own byte (0x19 for Marlin, else 0x18); a
  // job still loaded ends as not completed.
  return machine_.reset_controller();
}

std::expected<void, machine::CommandError> Session::request_job_stop() {
  jobs_.record_reason(usage::EndReason::stopped());
  if (!driver_view::job_running(machine_)) {
    return std::unexpected(machine::CommandError(machine::CommandError::NoJob));
  }
  machine_.abort_job();
  return {};
}

std::expected<void, machine::CommandError> Session::start_continuous_jog(unsigned axis, bool positive, double feed) {
  if (auto started = machine_.jog_continuous(axis, positive, feed); !started) return started;
  jog_watch_.start(now_ms());
  return {};
}

std::expected<void, machine::CommandError> Session::cancel_continuous_jog() {
  jog_watch_.stop();
  return machine_.cancel_client_jog();
}

std::expected<void, machine::CommandError> Session::pause(machine::PauseMode mode) {
  auto paused = machine_.pause_job(mode);
  // Without a job the pause of a jog is its cancel: a lost heartbeat no
  // longer concerns it.
  if (paused && !driver_view::job_running(machine_)) jog_watch_.stop();
  return paused;
}

void Session::finish() {
  if (!lost_) {
    if (write_output()) {
      push_notice(kInfo, i18n::text_string("liaison fermée", "connection closed"));
      push_event(link_event::Closed{});
    }
  }
  pump_events();
  if (jobs_.job()) {
    end_job_journal(false);
    pump_events();
  }
  tick_usage(now_ms(), true);
  if (journal_) tell_journal(journal_->close());
  // Notices of the last usage and journal writes still reach the readers.
  if (!notices_.empty() || !events_.empty()) pump_events();
}

}  // namespace vemro::link
