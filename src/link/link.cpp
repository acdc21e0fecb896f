/*
 * Builds a machine's link, starts its session thread and joins it again on close. start() fills
 * the status board before the thread exists. From then on, requests reach the session through a
 * channel and a bell, while stops and heartbeats go through atomics in the shared state. The
 * interrupted job's file operations flow from the station's records to one writer, either directly
 * or through the hold that a job's start keeps on the calling thread.
 */
#include "link/link.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "link/job_book.hpp"
#include "link/profile_zones.hpp"
#include "platform/thread.hpp"

namespace vemro::link {

namespace {

// Per-thread pointers, so that a call deep inside a command finds the waits or the hold opened
// above it without being handed them.
thread_local LineWaits* open_line_waits = nullptr;
thread_local RecordFiles* open_record_files = nullptr;

}  // namespace

Link::Link(LinkSetup& setup)
    : options_(setup.options),
      shared_(std::make_shared<LinkShared>()),
      target_(setup.target),
      virtual_(setup.virtual_machine),
      profile_(setup.profile),
      folders_(data_folder::for_machine(setup.state_folder, setup.profile, setup.virtual_machine)),
      simulated_(setup.simulated) {
  station_ = setup.make_station ? setup.make_station(profile_) : std::make_unique<PlainStation>();
  if (folders_.interrupted) {
    interrupted_files_.emplace(*folders_.interrupted,
                               setup.record_steps ? *setup.record_steps : station::system_file_steps());
    // Needs both the station, which receives the record, and interrupted_files_, which removes the
    // files of a completed job.
    read_back_interrupted_job();
  }
}

void Link::read_back_interrupted_job() {
  const std::filesystem::path& folder = *folders_.interrupted;
  auto read = station::read_interrupted_job(folder);
  if (!read) {
    record_warnings_.push_back(station::set_damaged_record_aside(folder, read.error()));
    return;
  }
  if (!*read) return;
  std::optional<station::InterruptedJob> job = std::move(**read);
  // Without a journal the record is taken as it stands; with one, an empty result means that there
  // is nothing left to resume.
  if (folders_.journal) job = journaled_record(*folders_.journal, std::move(*job));
  if (job) {
    station_->job_records().read_back(std::move(*job));
    return;
  }
  // Its job completed: the hub stopped before the files went.
  for (auto& failure : interrupted_files_->apply({station::file_op::Remove{}}))
    record_warnings_.push_back(std::move(failure));
}

std::expected<std::shared_ptr<Link>, LinkError> Link::start(LinkSetup setup) {
  // The constructor is private, so std::make_shared could not reach it.
  std::shared_ptr<Link> link(new Link(setup));
  auto session = std::make_unique<Session>(std::move(setup.transport), link->shared_, setup.options, setup.target,
                                           setup.virtual_machine, std::move(setup.make_bridge),
                                           std::move(setup.board_file_tools), setup.journal_steps);
  // The record read back may be that of a job the hub was stopped in the
  // middle of, whose end the journal still lacks. The session's writer
  // writes it, and keeps it should the journal not take it.
  std::vector<std::string> journal_notices;
  const auto& interrupted = link->station_->job_records().interrupted();
  if (session->journal() && interrupted) {
    auto notes = journal_unfinished_job(*session->journal(), *interrupted, link->shared_->now_ms());
    journal_notices = std::move(notes.notices);
    session->tell_journal(notes.written);
  }
  link->shared_->with_status([&](StatusBoard& board) {
    // Discards whatever the board held, so every notice has to be pushed after this line.
    board = StatusBoard();
    board.state().target = setup.target;
    board.state().virtual_machine = setup.virtual_machine;
    // The options left these zones out; the operator learns it once, as
    // the machine connects.
    for (auto& warning : profile_zones(setup.profile.keep_out).warnings) {
      board.push_notice(Notice{std::move(warning), machine::kNoticeWarning});
    }
    for (auto& notice : journal_notices) board.push_notice(Notice{std::move(notice), machine::kNoticeWarning});
    for (auto& warning : link->record_warnings_) {
      // Copied here because the event below takes the text itself.
      board.push_notice(Notice{warning, machine::kNoticeWarning});
      board.push_event(link_event::JournalError{std::move(warning)});
    }
    link->record_warnings_.clear();
  });
  auto requests = std::make_shared<RequestChannel>();
  // Set before the thread exists: set afterwards, it could mark as open a session that had already
  // ended.
  link->shared_->open.store(true);
  auto thread =
      platform::start_thread("vemro-link " + setup.target, [session = std::move(session), requests]() mutable {
        session->run(*requests);
        // Destroys the session on its own thread, so the join in close() also waits for that.
        session.reset();
      });
  if (!thread) {
    link->shared_->open.store(false);
    return std::unexpected(LinkError::with_text(std::move(thread.error().text)));
  }
  std::lock_guard lock(link->session_mutex_);
  link->requests_ = std::move(requests);
  link->thread_ = std::move(*thread);
  return link;
}

Link::~Link() { close(); }

std::expected<void, LinkError> Link::request_stop() {
  if (!shared_->open.load()) return std::unexpected(LinkError::of(LinkError::Closed));
  // submit() stamps each call with this count. A call made at 3 is behind once a stop raises it to
  // 4, and is cancelled if it has not run.
  shared_->stop_count.fetch_add(1);
  shared_->bell.ring();
  return {};
}

void Link::jog_heartbeat() { shared_->jog_heartbeat_ms.store(shared_->now_ms()); }

LinkStatus Link::status() {
  return shared_->with_status([](StatusBoard& board) { return board.take_copy(); });
}

void Link::push_notice(std::uint8_t level, std::string text) {
  shared_->with_status([&](StatusBoard& board) { board.push_notice(Notice{std::move(text), level}); });
}

void Link::push_event(LinkEvent event) {
  shared_->with_status([&](StatusBoard& board) { board.push_event(std::move(event)); });
}

// The join happens under the session mutex: a concurrent close() or submit() waits for the thread
// to end, then finds no channel. The session thread itself must never come here, as it would join
// itself.
void Link::close() {
  std::lock_guard lock(session_mutex_);
  if (auto requests = std::exchange(requests_, nullptr)) {
    requests->send(SessionRequest::close());
    shared_->bell.ring();
  }
  if (thread_.joinable()) thread_.join();
}

ToolpathTrace Link::trace_since(std::uint64_t index) const {
  if (!simulated_) return {};
  return simulated_->trace_since(index);
}

Link::StationGuard Link::station() { return StationGuard(station_mutex_, *station_); }

void Link::sync_interrupted_job_files(StationGuard& station) {
  station::JobRecords& records = station->job_records();
  if (RecordFiles* held = RecordFiles::open_for(*this)) {
    // The caller has the station locked, so the operations are only handed over; the hold writes
    // them later.
    held->take(records.take_file_ops());
    return;
  }
  (void)sync_interrupted_job_files(records);
}

std::optional<station::SetNotWritten> Link::sync_interrupted_job_files(station::JobRecords& records) {
  if (RecordFiles* held = RecordFiles::open_for(*this)) {
    held->take(records.take_file_ops());
    held->write();
    // Asked of the files directly, since write() drops its result.
    return interrupted_files_ ? interrupted_files_->set_not_written() : std::nullopt;
  }
  // The caller holds the station, which comes after the record files in the lock order: waiting
  // here could deadlock with a start that holds the files and wants the station. The operations
  // are taken from the records only once the lock is won, so a failed try leaves them queued.
  std::unique_lock lock(record_files_mutex_, std::try_to_lock);
  if (!lock) return std::nullopt;
  return write_interrupted_job_files(records.take_file_ops());
}

std::optional<station::SetNotWritten> Link::write_interrupted_job_files(std::vector<station::InterruptedFileOp> ops) {
  if (!interrupted_files_ || ops.empty()) return std::nullopt;
  auto failures = interrupted_files_->apply(std::move(ops));
  if (!failures.empty()) {
    shared_->with_status([&](StatusBoard& board) {
      for (auto& failure : failures) {
        board.push_notice(Notice{failure, machine::kNoticeWarning});
        board.push_event(link_event::JournalError{std::move(failure)});
      }
    });
  }
  return interrupted_files_->set_not_written();
}

// The pointer is set only once the mutex is held.
RecordFiles::RecordFiles(Link& link) : link_(&link), lock_(link.record_files_mutex_) { open_record_files = this; }

RecordFiles::~RecordFiles() {
  // Runs while lock_ is still held; the mutex is released only when the members are destroyed,
  // after this body.
  write();
  if (open_record_files == this) open_record_files = nullptr;
}

void RecordFiles::take(std::vector<station::InterruptedFileOp> ops) {
  std::ranges::move(ops, std::back_inserter(taken_));
}

void RecordFiles::write() { (void)link_->write_interrupted_job_files(std::exchange(taken_, {})); }

RecordFiles* RecordFiles::open_for(const Link& link) {
  // A hold on one link must not collect the operations of another.
  return open_record_files != nullptr && open_record_files->link_ == &link ? open_record_files : nullptr;
}

LineWaits::LineWaits(const Link& link) : link_(&link) { open_line_waits = this; }

void LineWaits::close() {
  // Leaves the pointer alone when it no longer designates this object.
  if (open_line_waits == this) open_line_waits = nullptr;
}

LineWaits* LineWaits::open_for(const Link& link) {
  return open_line_waits != nullptr && open_line_waits->link_ == &link ? open_line_waits : nullptr;
}

std::expected<void, LinkError> LineWaits::put_off(Link::PendingAnswer<void> pending) {
  if (auto ran = pending.wait_run()) return std::move(*ran);
  put_off_.push_back(std::move(pending));
  return {};
}

std::expected<void, LinkError> LineWaits::wait() {
  close();
  std::expected<void, LinkError> answer;
  // Each call was taken by the session, which answers it once its lines go
  // or within Machine::kLineWaitLimitMs.
  for (Link::PendingAnswer<void>& pending : std::exchange(put_off_, {})) {
    auto gone = pending.wait();
    // Keeps the first refusal but goes on waiting for the rest: success, refusal A, refusal B
    // gives A.
    if (!gone && answer) answer = std::unexpected(std::move(gone.error()));
  }
  return answer;
}

}  // namespace vemro::link
