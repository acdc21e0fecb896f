#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The G-code jobs that devices submitted to the hub: the waiting ones in
// submission order, the running one, and a short history of ended ones,
// each owned by a device. The caller holds the hub's service part for
// every operation. Refusal texts are in the language of the moment.
namespace vemro::hub {

enum class QueuedJobState : std::uint8_t { waiting, running, finished, interrupted, withdrawn, expired };

std::string_view json_name(QueuedJobState state);

struct QueuedJob {
  std::uint64_t id = 0;
  std::string name;  // the trimmed "file", or "job"
  std::string owner_id;
  std::string owner_name;
  // The submitted object without "confirmation", "file" set to the name.
  // Its "gcode" is dropped once the entry has ended: an ended entry only
  // shows its size and lines, and twenty ended 64 MiB jobs would otherwise
  // hold more than a gigabyte.
  nlohmann::json job;
  std::size_t gcode_bytes = 0;
  std::uint64_t lines = 0;  // lines holding more than white space
  double added = 0;         // UTC seconds of the submission
  std::optional<std::string> message;
  QueuedJobState state = QueuedJobState::waiting;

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
  static constexpr double kExpirySeconds = 43200;

  // Queues the job under the next id: make_entry(), then add(). A refusal
  // changes nothing, and uses no id up.
  std::expected<std::uint64_t, std::string> submit(std::string owner_id, std::string owner_name, nlohmann::json job,
                                                   double now);
  // The checks of a submitted job that do not look at the queue, and its
  // entry without an id: callers run them before taking the service part,
  // since a 64 MiB G-code takes a while to count.
  static std::expected<QueuedJob, std::string> make_entry(std::string owner_id, std::string owner_name,
                                                          nlohmann::json job, double now);
  // Queues an entry of make_entry() under the next id, unless 20 wait.
  std::expected<std::uint64_t, std::string> add(QueuedJob entry);
  // Every entry in queue order, as the device sees it.
  std::vector<ListedJob> listing(std::string_view device_id) const;
  nlohmann::json list_json(std::string_view device_id) const { return list_json(listing(device_id)); }
  static nlohmann::json list_json(const std::vector<ListedJob>& listing);
  // The owner takes back a job that has not started.
  std::expected<void, std::string> withdraw(std::uint64_t id, std::string_view device_id);

  const QueuedJob* find(std::uint64_t id) const;
  // The arguments of the start command of a waiting entry: its job with
  // "confirmation" set to the number.
  std::optional<nlohmann::json> start_args(std::uint64_t id, std::uint64_t confirmation) const;
  // A waiting entry changes owner; false for any other.
  bool reassign(std::uint64_t id, std::string device_id, std::string device_name);
  void set_message(std::uint64_t id, std::string text);
  void mark_running(std::uint64_t id);
  // A running entry ends; the ended entries are trimmed in every case.
  void finish(std::uint64_t id, bool completed, std::optional<std::string> message);
  // Keeps the newest 20 ended entries; waiting and running ones stay.
  void trim_ended();
  // Waiting entries older than 12 hours expire; then trim_ended().
  void expire(double now);
  // The 1-based place among the waiting entries; none for another state.
  std::optional<std::size_t> position(std::uint64_t id) const;

  const std::vector<QueuedJob>& entries() const { return entries_; }

 private:
  QueuedJob* find_mutable(std::uint64_t id);
  // The entry reaches a final state and lets its G-code go.
  static void end(QueuedJob& entry, QueuedJobState state);

  std::vector<QueuedJob> entries_;  // submission order
  std::uint64_t last_id_ = 0;
};

}  // namespace vemro::hub
