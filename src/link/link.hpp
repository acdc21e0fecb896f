#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "link/attachments.hpp"
#include "link/client_operations.hpp"
#include "link/connect_choice.hpp"
#include "link/data_folder.hpp"
#include "link/link_error.hpp"
#include "link/link_options.hpp"
#include "link/link_shared.hpp"
#include "link/link_status.hpp"
#include "link/link_target.hpp"
#include "link/session.hpp"
#include "link/session_request.hpp"
#include "link/simulated_machine.hpp"
#include "link/station_operations.hpp"
#include "link/station_port.hpp"
#include "link/transport.hpp"
#include "profiles/device_profile.hpp"
#include "records/interrupted_files.hpp"

namespace vemro::link {

class LineWaits;
class RecordFiles;

// What a link is started with: an opened transport and its display text,
// the options, and the machine's profile and data.
struct LinkSetup {
  std::unique_ptr<Transport> transport;
  std::string target;  // the serial port, the address, or the simulated controller's name
  LinkOptions options;
  profiles::DeviceProfile profile;
  std::optional<std::filesystem::path> state_folder;
  bool virtual_machine = false;
  StationFactory make_station;                  // PlainStation when empty
  std::shared_ptr<SimulatedMachine> simulated;  // the controller behind a virtual link
  machine::BridgeFactory make_bridge;           // the driver's translators; none: GRBL only
  DuetOpener open_duet;                         // a Duet board's transport; none: no Duet board
  machine::BoardFileTools board_file_tools;     // how a job goes to a board's card (Duet)
  station::FileSteps* record_steps = nullptr;   // how the interrupted job's files are written; none: the system's
  // How journal lines are written; none: the system's.
  platform::AppendSteps* journal_steps = nullptr;
};

// The hub's handle on one open machine, shared by the threads that use it.
// Only the machine's session thread touches the transport and the driver;
// every other thread runs operations on it through call(), which waits at
// most 5 s for the answer. The emergency stop and the jog heartbeat never
// wait for the queue or for a lock, and never for an operation either: no
// operation holds the session thread longer than a few milliseconds,
// whatever the size of a job or a zone (see Session).
//
// Locks, taken in this order where nested: the record files (held by a
// job's start while it writes the interrupted job's files, see
// RecordFiles), then the station mutex (held by the client protocol while
// a command runs and queues its lines, not while they wait to go (see
// LineWaits) nor while a job or a list of lines is checked beforehand), then
// the session mutex or the status mutex. A holder of the station only ever
// tries the record files, so a start writing a large record holds no other
// command back. The session thread takes only the status mutex, so a caller
// holding the station cannot block it.
//
// The operations that clients' commands and the station run on the machine
// are the two bases.
class Link : public ClientOperations, public StationOperations {
 public:
  static constexpr std::chrono::milliseconds kCallTimeout{5000};

  // Starts the session thread on the transport; the station gets the
  // interrupted job kept in the machine's folder. The only failure is a
  // thread that cannot start.
  static std::expected<std::shared_ptr<Link>, LinkError> start(LinkSetup setup);

  // Opens the target's transport and starts the link on it; the transport,
  // its display text and, for a virtual target, the simulated machine are
  // taken from the opening, whatever `setup` held.
  static std::expected<std::shared_ptr<Link>, LinkError> open(const LinkTarget& target, LinkSetup setup);

  // Opens the link of a profile's machine as the hub chooses to reach it:
  // refuses the controllers that the hub does not drive, makes the options
  // and the target, builds the simulated machine for a virtual choice, and
  // opens. Every failure is a text for people, and leaves nothing open.
  static std::expected<std::shared_ptr<Link>, std::string> connect(
      const profiles::DeviceProfile& profile, const ConnectChoice& choice,
      const std::optional<std::filesystem::path>& state_folder, const LinkMakers& makers = {});

  // The target of a profile's network connection (TCP, HTTP or WebSocket),
  // or a text that says what to set.
  static std::expected<LinkTarget, std::string> network_address(const profiles::Connection& connection);

  // Closes the session first.
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Runs `operation` on the session thread and gives its result: Closed at
  // once when the link is closed; Cancelled when an emergency stop came
  // after the call was made (the operation then never runs); Closed when
  // the session closes first; NotResponding after 5 s, and the operation
  // is then dropped unrun. Must not be called from the session thread.
  // A call that answers once its first line has gone returns as soon as it
  // has run when LineWaits are open for this link on the calling thread,
  // which then wait for its lines.
  template <class T>
  std::expected<T, LinkError> call(typename TypedCall<T>::Operation operation,
                                   Answered answered = Answered::OnceQueued);

  // A call queued and not yet waited for.
  template <class T>
  class PendingAnswer {
   public:
    // The answer, waiting at most 5 s from now (see call()).
    std::expected<T, LinkError> wait() {
      if (!call_) return std::unexpected(LinkError::of(LinkError::Closed));
      return call_->wait(kCallTimeout);
    }
    // The same, up to the moment the operation has run: none when it
    // succeeded and its answer waits for its lines to go (wait() gives it).
    std::optional<std::expected<T, LinkError>> wait_run() {
      if (!call_) return std::expected<T, LinkError>(std::unexpected(LinkError::of(LinkError::Closed)));
      return call_->wait_run(kCallTimeout);
    }

   private:
    friend class Link;
    explicit PendingAnswer(std::shared_ptr<TypedCall<T>> call) : call_(std::move(call)) {}
    std::shared_ptr<TypedCall<T>> call_;  // none when it could not be queued
  };
  // The first half of call(): the operation is queued when this returns.
  // It counts as made when `stops` emergency stops had been asked (by
  // default, now): the last step of a command that did work of its own
  // first is cancelled by a STOP that came during that work.
  template <class T>
  PendingAnswer<T> submit(typename TypedCall<T>::Operation operation, Answered answered = Answered::OnceQueued,
                          std::optional<std::uint64_t> stops = std::nullopt);

  // Emergency stop, without queueing: Closed once the session has ended.
  std::expected<void, LinkError> request_stop();
  // How many emergency stops were asked on this link.
  std::uint64_t stops_requested() const { return shared_->stop_count.load(); }
  // A continuous jog is still wanted.
  void jog_heartbeat();
  // A copy of the state; each call takes the notices and events published
  // since the previous one, so one regular reader must poll it.
  LinkStatus status();
  // How many times the session has published its state: a copy taken
  // after this returns n is at least the n-th publication.
  std::uint64_t publications() const { return shared_->publications.load(); }
  // The publication that shows what the last call the session answered
  // did (read after the answer: that call's, or a later one's).
  std::uint64_t answered_publication() const { return shared_->answered_publication.load(); }
  // A line for the console, published with the next status copy (the
  // station's messages).
  void push_notice(std::uint8_t level, std::string text);
  // An event for the clients, published with the next status copy.
  void push_event(LinkEvent event);
  // Ends the session and waits for its thread; a second call does nothing.
  void close();

  // The station, locked for as long as the guard lives.
  class StationGuard {
   public:
    Station& operator*() const { return *station_; }
    Station* operator->() const { return station_; }

   private:
    friend class Link;
    StationGuard(std::mutex& mutex, Station& station) : lock_(mutex), station_(&station) {}
    std::unique_lock<std::mutex> lock_;
    Station* station_;
  };
  StationGuard station();

  // Carries out the station's queued interrupted-job file operations in
  // the machine's folder (dropped without one); a file that cannot be
  // written is reported as a warning notice and a journal_error event.
  // While this thread holds the record files (a job's start), they are
  // taken for it to write once it has let the station go; while another
  // thread holds them, they stay queued, in order, for the next call.
  void sync_interrupted_job_files(StationGuard& station);
  // The same, for the station itself, which holds its mutex, as a job
  // starts: what is queued goes on the disk now (the job's own files
  // normally went before the station was taken, see RecordFiles). Gives
  // why the last whole set is not on the disk, when it is not.
  std::optional<station::SetNotWritten> sync_interrupted_job_files(station::JobRecords& records);

  const LinkOptions& options() const { return options_; }
  const profiles::DeviceProfile& profile() const { return profile_; }
  const data_folder::MachineFolders& folders() const { return folders_; }
  const std::string& target() const { return target_; }
  bool virtual_machine() const { return virtual_; }
  // The simulated controller of a virtual link; none for a real machine.
  const std::shared_ptr<SimulatedMachine>& simulated_machine() const { return simulated_; }
  // The simulated controller's tool path from `index` on; empty for a real
  // machine. Never waits for the session.
  ToolpathTrace trace_since(std::uint64_t index) const;
  // Milliseconds on the link's clock.
  std::uint64_t now_ms() const { return shared_->now_ms(); }
  // Whether the session thread still runs.
  bool is_open() const { return shared_->open.load(); }
  // What the layers above keep for this link; usable from any thread.
  Attachments& attachments() { return attachments_; }

 private:
  explicit Link(LinkSetup& setup);
  // The interrupted job of the machine's folder, into the station: a
  // damaged record set aside and told, one the journal shows over removed.
  void read_back_interrupted_job();

  const LinkOptions options_;
  const std::shared_ptr<LinkShared> shared_;
  const std::string target_;
  const bool virtual_;
  const profiles::DeviceProfile profile_;
  const data_folder::MachineFolders folders_;
  const std::shared_ptr<SimulatedMachine> simulated_;

  std::mutex session_mutex_;
  std::shared_ptr<RequestChannel> requests_;  // none once closed
  std::thread thread_;

  friend class RecordFiles;
  // Carries the operations out (the record files held); gives what the
  // last whole set left of an earlier record.
  std::optional<station::SetNotWritten> write_interrupted_job_files(std::vector<station::InterruptedFileOp> ops);

  std::mutex record_files_mutex_;
  std::optional<station::InterruptedFiles> interrupted_files_;  // under the record files mutex

  std::mutex station_mutex_;
  std::unique_ptr<Station> station_;
  // What reading the interrupted job's record back found wrong, told as
  // the link starts.
  std::vector<std::string> record_warnings_;

  Attachments attachments_;
};

// The waits of one client command for the first lines of its calls to go,
// put off until the command has let go of the station. While one is open on
// a thread, a call that the thread makes on its link and that answers once
// its first line has gone (Answered::OnceLinesGo) returns as soon as its
// operation has run: a refusal as it comes, a success at once even while its
// lines still wait behind others' (up to Machine::kLineWaitLimitMs). wait()
// then gives the final answer. The lines are queued in the order the calls
// run, so the commands on one machine stay in the order they were queued;
// only the wait leaves the station, so that another device's pause, STOP,
// cancels or spindle off, and the state refresh, never wait behind a command
// whose lines wait.
//
// Opened and waited for on one thread; at most one open per thread.
class LineWaits {
 public:
  explicit LineWaits(const Link& link);
  ~LineWaits() { close(); }
  LineWaits(const LineWaits&) = delete;
  LineWaits& operator=(const LineWaits&) = delete;

  // Puts off no more calls, then waits for those put off: the first
  // refusal among their answers, in their order; success when the lines
  // of every one went.
  std::expected<void, LinkError> wait();

  // The waits open on this thread for `link`; none when there are none.
  static LineWaits* open_for(const Link& link);
  // The answer of `pending` once its operation has run; a success whose
  // lines still wait is put off.
  std::expected<void, LinkError> put_off(Link::PendingAnswer<void> pending);

 private:
  void close();

  const Link* link_;
  std::vector<Link::PendingAnswer<void>> put_off_;
};

// A job's start's hold on the interrupted job's files of one link, from
// before its record is written until every file operation of the start is
// on the disk. The record of a large job takes seconds to write and flush:
// the start writes it between its check and its hand-over with the station
// let go (the state refresh and other devices' commands go on meanwhile),
// then hands the job over with the station held, and writes what the
// hand-over queued (the running record, or the earlier record put back when
// the link refused the job) once it has let the station go again. A second
// start waits here for the first to be over, so that two starts never
// interleave their files, and the record on the disk is always that of the
// job that runs (or the earlier one, the start refused). Others queue their
// operations meanwhile; they are written afterwards, in order.
//
// Taken before the station; at most one open per thread.
class RecordFiles {
 public:
  // Waits while another thread holds them.
  explicit RecordFiles(Link& link);
  // Writes what was taken and not written yet.
  ~RecordFiles();
  RecordFiles(const RecordFiles&) = delete;
  RecordFiles& operator=(const RecordFiles&) = delete;

  // Writes the operations taken since the last write, in order; called
  // without the station held.
  void write();

  // The hold open on this thread for `link`; none when there is none.
  static RecordFiles* open_for(const Link& link);

 private:
  friend class Link;
  // Keeps the operations, in order, for the next write.
  void take(std::vector<station::InterruptedFileOp> ops);

  Link* link_;
  std::unique_lock<std::mutex> lock_;
  std::vector<station::InterruptedFileOp> taken_;
};

template <class T>
std::expected<T, LinkError> Link::call(typename TypedCall<T>::Operation operation, Answered answered) {
  PendingAnswer<T> pending = submit<T>(std::move(operation), answered);
  if constexpr (std::is_void_v<T>) {
    if (answered == Answered::OnceLinesGo) {
      if (LineWaits* waits = LineWaits::open_for(*this)) return waits->put_off(std::move(pending));
    }
  }
  return pending.wait();
}

template <class T>
Link::PendingAnswer<T> Link::submit(typename TypedCall<T>::Operation operation, Answered answered,
                                    std::optional<std::uint64_t> stops) {
  std::shared_ptr<RequestChannel> requests;
  {
    // Held for the copy only, never while waiting.
    std::lock_guard lock(session_mutex_);
    requests = requests_;
  }
  if (!requests) return PendingAnswer<T>(nullptr);
  auto pending = std::make_shared<TypedCall<T>>(std::move(operation), answered);
  if (!requests->send(SessionRequest(pending, stops.value_or(shared_->stop_count.load())))) {
    return PendingAnswer<T>(nullptr);
  }
  shared_->bell.ring();
  return PendingAnswer<T>(std::move(pending));
}

}  // namespace vemro::link
