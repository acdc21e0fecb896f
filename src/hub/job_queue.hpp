#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vemro::vue {
struct StartJobRequest;
enum class JobKind : std::uint8_t;
}  // namespace vemro::vue

// The G-code jobs that devices submitted to the hub: the waiting ones in
// submission order, the running one, and a short history of ended ones,
// each owned by a device. The caller holds the hub's service part for
// every operation. Refusal texts are in the language of the moment.
//
// A job keeps what its start reads and nothing else of what was sent: a
// key the start does not read is not kept, whatever it holds. What the
// waiting jobs keep is bounded, and nothing large is copied or freed under
// the service part: a start takes the job by reference, and what an entry
// lets go of is freed by the holder of the service part once it has let
// the part go (take_leftovers).
namespace vemro::hub {

enum class QueuedJobState : std::uint8_t { waiting, running, finished, interrupted, withdrawn, expired };

std::string_view json_name(QueuedJobState state);

struct QueuedJob {
  std::uint64_t id = 0;
  std::string name;  // the trimmed "file", or "job"
  std::string owner_id;
  std::string owner_name;
  vue::JobKind kind{};  // as the start reads "kind": "job" unless it names another
  // What its start reads (its "file" is the name, its confirmation left to
  // the start), shared and never changed. Let go once the entry has
  // started or ended: an ended entry only shows its size and lines, and
  // twenty ended 64 MiB jobs would otherwise hold more than a gigabyte.
  std::shared_ptr<const vue::StartJobRequest> request;
  std::size_t kept_bytes = 0;  // what the request holds, counted while the entry keeps it
  std::size_t gcode_bytes = 0;
  std::uint64_t lines = 0;  // lines holding more than white space
  double added = 0;         // UTC seconds of the submission
  std::optional<std::string> message;
  QueuedJobState state = QueuedJobState::waiting;
  // A start has taken the waiting entry and has not told how it ended.
  bool starting = false;

  bool waiting() const { return state == QueuedJobState::waiting; }
  bool ended() const { return state >= QueuedJobState::finished; }
};

// An entry as one device sees it in the list, copied out of the queue: a
// caller writes the list once it has let the service part go.
struct ListedJob {
  double added = 0;
  std::uint64_t id = 0;
  std::string kind;  // the job's "kind" when it is a text, else "job"
  std::uint64_t lines = 0;
  std::optional<std::string> message;
  bool mine = false;
  std::string name;
  std::string owner;
  std::optional<std::size_t> position;
  QueuedJobState state = QueuedJobState::waiting;
};

class JobQueue {
 public:
  static constexpr std::size_t kMaxWaiting = 20;
  static constexpr std::size_t kMaxEnded = 20;
  static constexpr std::size_t kMaxGcodeBytes = 64 * 1024 * 1024;
  // What the waiting jobs keep in all, at most: four of the largest.
  static constexpr std::size_t kMaxKeptBytes = std::size_t{320} << 20;
  static constexpr double kExpirySeconds = 43200;

  // What entries let go of, to be freed once the service part is let go.
  using Leftovers = std::vector<std::shared_ptr<const vue::StartJobRequest>>;

  explicit JobQueue(std::size_t max_kept_bytes = kMaxKeptBytes) : max_kept_bytes_(max_kept_bytes) {}

  // Queues the job under the next id: make_entry(), then add(). A refusal
  // changes nothing, and uses no id up.
  std::expected<std::uint64_t, std::string> submit(std::string owner_id, std::string owner_name, nlohmann::json job,
                                                   double now);
  // The checks of a submitted job that do not look at the queue, and its
  // entry without an id: the job is read as its start will read it, and
  // refused with the start's own text when no start could read it; its
  // G-code is taken out of the object, not copied. Callers run them before
  // taking the service part, since a 64 MiB G-code takes a while to count.
  static std::expected<QueuedJob, std::string> make_entry(std::string owner_id, std::string owner_name,
                                                          nlohmann::json job, double now);
  // Queues an entry of make_entry() under the next id, unless 20 wait or
  // what they keep would pass the bound; a refused entry is left to the
  // caller, to be freed once the service part is let go.
  std::expected<std::uint64_t, std::string> add(QueuedJob&& entry);
  // Every entry in queue order, as the device sees it.
  std::vector<ListedJob> listing(std::string_view device_id) const;
  nlohmann::json list_json(std::string_view device_id) const { return list_json(listing(device_id)); }
  static nlohmann::json list_json(const std::vector<ListedJob>& listing);
  // The owner takes back a job that waits and that no start has taken.
  std::expected<void, std::string> withdraw(std::uint64_t id, std::string_view device_id);

  const QueuedJob* find(std::uint64_t id) const;
  // What the start of a waiting entry reads, shared with the entry; none
  // for any other.
  std::shared_ptr<const vue::StartJobRequest> start_request(std::uint64_t id) const;
  // A start takes a waiting entry that no other start has taken, and gets
  // what it reads; none for any other entry. Whether the job starts or is
  // withdrawn is decided here, once: until the start ends (mark_running or
  // start_refused) the entry is neither withdrawn, nor taken by another
  // start, nor expired.
  std::shared_ptr<const vue::StartJobRequest> take_for_start(std::uint64_t id);
  // The start that took the entry was refused: the entry waits again, with
  // the reason as its message.
  void start_refused(std::uint64_t id, std::string text);
  // A waiting entry changes owner; false for any other.
  bool reassign(std::uint64_t id, std::string device_id, std::string device_name);
  void set_message(std::uint64_t id, std::string text);
  // The entry runs: it lets its request go, and its start has ended.
  void mark_running(std::uint64_t id);
  // A running entry ends; the ended entries are trimmed in every case.
  void finish(std::uint64_t id, bool completed, std::optional<std::string> message);
  // Keeps the newest 20 ended entries; waiting and running ones stay.
  void trim_ended();
  // Waiting entries older than 12 hours expire, but for one a start has
  // taken; then trim_ended().
  void expire(double now);
  // The 1-based place among the waiting entries; none for another state.
  std::optional<std::size_t> position(std::uint64_t id) const;
  // What the waiting entries keep now, counted against the bound.
  std::size_t kept_bytes() const { return kept_bytes_; }
  // What entries let go of since the last call.
  Leftovers take_leftovers() { return std::exchange(leftovers_, {}); }

  const std::vector<QueuedJob>& entries() const { return entries_; }

 private:
  QueuedJob* find_mutable(std::uint64_t id);
  // The entry lets its request go, to the leftovers.
  void let_go(QueuedJob& entry);
  // The entry reaches a final state and lets its request go.
  void end(QueuedJob& entry, QueuedJobState state);

  std::vector<QueuedJob> entries_;  // submission order
  std::uint64_t last_id_ = 0;
  std::size_t max_kept_bytes_;
  std::size_t kept_bytes_ = 0;
  Leftovers leftovers_;
};

}  // namespace vemro::hub
