#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/shared_text.hpp"
#include "link/job_book.hpp"
#include "link/jog_watch.hpp"
#include "link/link_event.hpp"
#include "link/link_options.hpp"
#include "link/link_shared.hpp"
#include "link/session_request.hpp"
#include "link/transport.hpp"
#include "machine/machine.hpp"
#include "usage/journal_writer.hpp"
#include "usage/usage_accumulator.hpp"

namespace vemro::link {

// A job to start, as the client's start command gives it.
struct JobStartRequest {
  std::string file;  // as given; the journal keeps it so
  base::SharedText gcode;
  std::uint64_t token = 0;  // the start confirmation
  machine::ConfirmAction presented = machine::ConfirmAction::StartJob;
  preflight::JobCheckRequest check;
  std::optional<double> estimate_s;
  std::vector<usage::JobTool> tools;
  // The job's number in the journal when the caller chose it (its record
  // is on the disk under it before the job starts); else the start's time.
  std::optional<std::uint64_t> journal_job;
};

// A job the session started: the driver's report, and the job's number in
// the journal (that of its start line), which its interrupted-job record
// keeps so that the journal can be told how the job ended when the hub
// could not.
struct JobStarted {
  machine::JobStartReport report;
  std::uint64_t journal_job = 0;
};

// The state of one machine's session thread, which alone owns the
// transport and the driver. Each turn of its loop acts on an emergency
// stop first, runs the operations queued by Link::call, writes what the
// driver wants to send, reads and feeds what the controller sent, advances
// the driver's timers, watches continuous jogs, drives the closing
// sequence and publishes the state. Operations run through Link::call get
// the Session and may use everything public here.
//
// An emergency stop is acted on only between two operations, so no
// operation may hold the thread longer than a turn's few milliseconds,
// whatever the size of a job or a zone. Work whose cost grows with them (a
// job's load and dry run, the keep-out check of a list of lines or of a
// paused job's way back and rest) runs on the caller's thread against a
// copy that a short operation takes here, and only its result comes back:
// the thread stays the one owner of the controller's byte stream, and a
// STOP reaches the controller while the work goes on. The operation that
// hands the result back counts as made when the work began, so a STOP that
// came meanwhile cancels it.
class Session {
 public:
  // `journal_steps`: how journal lines are written; none: the system's.
  Session(std::unique_ptr<Transport> transport, std::shared_ptr<LinkShared> shared, LinkOptions options,
          std::string target, bool virtual_machine, machine::BridgeFactory make_bridge = {},
          machine::BoardFileTools board_file_tools = {}, platform::AppendSteps* journal_steps = nullptr);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The thread's body: returns when the session has ended, after the open
  // flag is cleared and the request queue closed.
  void run(RequestChannel& requests);

  machine::Machine& machine() { return machine_; }
  const machine::Machine& machine() const { return machine_; }
  const LinkOptions& options() const { return options_; }
  const std::string& target() const { return target_; }
  std::uint64_t now_ms() const { return shared_->now_ms(); }

  // Queued for the next publication.
  void push_notice(std::uint8_t level, std::string text);
  void push_event(LinkEvent event);

  // An emergency stop: the controller is reset at once, its byte written
  // before anything else.
  void apply_stop();
  // Asked to close: jog cancelled, a running job stopped, the closing
  // sequence started; runs once.
  void begin_closing();
  // The transport failed with `reason`: the session ends.
  void link_lost(std::string reason);
  // The client's controller reset; refused while a Marlin board is halted.
  std::expected<void, machine::CommandError> controller_reset();
  // The client's job stop: refused with NoJob when no job runs.
  std::expected<void, machine::CommandError> request_job_stop();
  // The client's continuous jog, watched for its heartbeat.
  std::expected<void, machine::CommandError> start_continuous_jog(unsigned axis, bool positive, double feed);
  // The client's jog cancel; the watch ends whatever the driver answers.
  std::expected<void, machine::CommandError> cancel_continuous_jog();
  // The driver's pause; without a job it ends the watch over a continuous
  // jog, which it cancels.
  std::expected<void, machine::CommandError> pause(machine::PauseMode mode);

  // Starts a job, checked away from this thread against the driver's
  // basis (Machine::start_checked_job), and journals its start.
  std::expected<JobStarted, machine::CommandError> start_job(JobStartRequest request, machine::CheckedJob checked);
  // Ends the running job, if any, with its journal line; the usage time is
  // saved at once.
  void end_job_journal(bool completed);
  // Dropped without a journal folder; a line the journal cannot take yet
  // waits in the journal writer, which this thread alone owns.
  void write_journal(usage::JournalEntry entry);
  // The journal's failures as warnings and journal events, the writing of
  // its kept lines as information.
  void tell_journal(const usage::JournalReport& report);
  // None without a journal folder.
  usage::JournalWriter* journal() { return journal_ ? &*journal_ : nullptr; }
  void tick_usage(std::uint64_t now_ms, bool final);

  // Reacts to the driver's events and publishes one consistent state.
  void pump_events();
  // A call is about to be answered: whoever gets its answer finds the
  // state published since counted as the one that shows it.
  void note_answer() { shared_->answered_publication.store(shared_->publications.load()); }

  // The lines that the running call queues carry a ticket of their own, so
  // that its answer can wait until they have gone.
  std::uint64_t open_ticket();
  void close_ticket() { machine_.set_ticket(0); }

  const JobBook& jobs() const { return jobs_; }
  const JogWatch& jog_watch() const { return jog_watch_; }

 private:
  enum class Closing : std::uint8_t { NotClosing, Closing, SpindleOffSent };

  // Runs a step of the thread; an exception ends the session as a lost
  // link does, with the failure's text as its reason.
  template <class Step>
  void guarded(Step step);
  void fail(std::string_view what);
  // After a failure, the controller's reset while the transport can write.
  void stop_after_failure();
  void check_stop();
  void drain_requests(RequestChannel& requests);
  void run_call(const std::shared_ptr<PendingCall>& call);
  // The answers held back for their lines: given once the lines went,
  // refused with the reason when they were dropped; all refused (Closed)
  // when the session ends.
  void answer_held_calls();
  void refuse_held_calls();
  // A STOP ended what they waited for (their lines, the machine's rest
  // after a jog cancel): answered as the calls it found queued are.
  void cancel_held_calls();
  void run_request(SessionRequest request);
  // False when the session must end (the transport failed).
  bool write_output();
  bool read_input();
  // When the turn after this one has work of its own, on the link's clock.
  std::uint64_t next_due_ms() const;
  void watch_jog(std::uint64_t now);
  void drive_closing(std::uint64_t now);
  void finish();

  void on_machine_event(const machine::MachineEvent& event);
  void on_settings_read();
  void publish(std::vector<Notice> driver_notices, std::vector<LinkEvent> driver_events, std::uint64_t now);

  machine::Machine machine_;
  LinkOptions options_;
  usage::UsageAccumulator usage_;
  std::optional<usage::JournalWriter> journal_;
  std::string target_;
  std::vector<Notice> notices_;
  std::vector<LinkEvent> events_;
  JobBook jobs_;
  std::optional<std::pair<std::string, std::uint8_t>> alarm_;
  std::optional<std::string> lost_;
  JogWatch jog_watch_;
  std::uint64_t closing_deadline_ms_ = 0;
  Closing closing_ = Closing::NotClosing;
  std::unique_ptr<Transport> transport_;
  std::shared_ptr<LinkShared> shared_;
  std::uint64_t stop_seen_ = 0;
  struct HeldCall {
    std::uint64_t ticket = 0;
    std::uint64_t deadline_ms = 0;  // its lines are given up then
    std::shared_ptr<PendingCall> call;
  };
  std::vector<HeldCall> held_;
  std::uint64_t last_ticket_ = 0;
  std::uint64_t machine_notices_seen_ = 0;
  std::uint64_t keep_out_due_ms_ = 0;
  std::optional<machine::KeepOutStatus> keep_out_;
  bool virtual_ = false;
  bool exit_ = false;
  std::array<char, 4096> buffer_{};
};

template <class T>
bool TypedCall<T>::run(Session& session) {
  if (!claim()) return false;
  const bool waits_for_lines = answered_when_ == Answered::OnceLinesGo;
  const std::uint64_t ticket = waits_for_lines ? session.open_ticket() : 0;
  Result result = operation_(session);
  if (waits_for_lines) session.close_ticket();
  session.pump_events();
  session.note_answer();
  if (result && waits_for_lines) {
    auto gone = session.machine().lines_gone(ticket);
    if (!gone) {
      hold(std::move(result));
      return true;
    }
    if (!*gone) result = std::unexpected(LinkError::refused(machine::CommandError::text_of(std::move(gone->error()))));
  }
  answer(std::move(result));
  return false;
}

}  // namespace vemro::link
