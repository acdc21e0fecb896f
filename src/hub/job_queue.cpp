/*
 * Keeps the jobs that devices leave for the machine, from deposit to end, and holds their G-code
 * within a count limit and a byte budget. A submitted JSON object is checked and parsed into an
 * entry, then added as waiting. A start takes the request with take_for_start, after which
 * start_refused puts the job back to plain waiting or mark_running moves it on, and finish closes
 * a running one. Withdrawal and expiry end a job that is still waiting. Whichever way an entry
 * stops waiting, its request moves to the leftovers and its bytes return to the budget. Nothing
 * here locks: the queue sits in the hub's service part, whose holder calls it.
 */
#include "hub/job_queue.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "bridge/stream_splitter.hpp"
#include "checks/job_program.hpp"
#include "i18n/text.hpp"
#include "i18n/trim.hpp"
#include "json/budget.hpp"
#include "machine/command_error.hpp"
#include "protocol/machine_command.hpp"

namespace vemro::hub {

// Every job the queue takes reaches a Duet board whole, once its motion is
// made explicit for the board.
static_assert(bridge::explicit_motion_bound(JobQueue::kMaxGcodeBytes) <= bridge::StreamSplitter::kMaxContent);

namespace {

std::string text_of(std::string_view fr, std::string_view en) { return i18n::text_string(fr, en); }

// Lines (split at line feeds) that hold more than white space; a carriage
// return before a line feed is white space as well.
std::uint64_t count_lines(std::string_view gcode) {
  // For "G0 X1\r\n\r\nM5" the pieces are "G0 X1\r", "\r" and "M5": the second trims to nothing, so
  // the result is 2. A last line without a line feed counts too.
  std::uint64_t lines = 0;
  while (!gcode.empty()) {
    const std::size_t end = gcode.find('\n');
    if (!i18n::trim(gcode.substr(0, end)).empty()) ++lines;
    // Needed before the step below: npos + 1 wraps to 0, which would remove nothing and loop for
    // ever.
    if (end == std::string_view::npos) break;
    gcode.remove_prefix(end + 1);
  }
  return lines;
}

// Falls back to "job" when "file" is absent, is not a string or holds only white space, so an
// entry's name is never empty.
std::string job_name(const nlohmann::json& job) {
  const auto file = job.find("file");
  if (file == job.end() || !file->is_string()) return "job";
  const std::string_view trimmed = i18n::trim(file->get_ref<const std::string&>());
  return trimmed.empty() ? "job" : std::string(trimmed);
}

// A G-code taken out of a larger body keeps the body's memory: what it
// does not use is given back, unless that is little.
std::string fitted(std::string text) {
  // An 80,000-byte text may keep up to 10,000 + 4,096 = 14,096 spare bytes; beyond that, the copy
  // that shrinking may cost is accepted.
  if (text.capacity() - text.size() > text.size() / 8 + 4096) text.shrink_to_fit();
  return text;
}

// What the start's request holds, about, as the queue counts it.
std::size_t held_bytes(const vue::StartJobRequest& request) {
  using json::heap_cost;
  using json::text_cost;
  // The G-code is charged by its size, so the slack that fitted leaves is not counted; the vectors
  // below are charged by capacity, since their unused slots occupy memory as well.
  std::size_t bytes = heap_cost(sizeof(request)) + heap_cost(request.gcode.size() + 1) + text_cost(request.file);
  if (request.executed) bytes += text_cost(*request.executed);
  bytes += heap_cost(request.tools.capacity() * sizeof(vue::JobToolEntry));
  for (const vue::JobToolEntry& tool : request.tools) bytes += text_cost(tool.name);
  if (request.project_zones) {
    bytes += heap_cost(request.project_zones->capacity() * sizeof(profiles::KeepOutZone));
    for (const profiles::KeepOutZone& zone : *request.project_zones) {
      bytes += text_cost(zone.name);
      if (const auto* polygon = zone.shape.as<profiles::ZoneShape::Polygon>()) {
        bytes += heap_cost(polygon->points.capacity() * sizeof(polygon->points[0]));
      }
    }
  }
  return bytes;
}

}  // namespace

std::string_view json_name(QueuedJobState state) {
  switch (state) {
    case QueuedJobState::waiting: return "waiting";
    case QueuedJobState::running: return "running";
    case QueuedJobState::finished: return "finished";
    case QueuedJobState::interrupted: return "interrupted";
    case QueuedJobState::withdrawn: return "withdrawn";
    case QueuedJobState::expired: return "expired";
  }
  // Reached only by a value outside the enumerators.
  return "waiting";
}

// The parsing is kept apart from the insertion: make_entry touches no entry, id or byte count of
// the queue, and a job it refuses leaves the queue as it was.
std::expected<std::uint64_t, std::string> JobQueue::submit(std::string owner_id, std::string owner_name,
                                                           nlohmann::json job, double now) {
  auto entry = make_entry(std::move(owner_id), std::move(owner_name), std::move(job), now);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return add(std::move(*entry));
}

std::expected<QueuedJob, std::string> JobQueue::make_entry(std::string owner_id, std::string owner_name,
                                                           nlohmann::json job, double now) {
  if (!job.is_object()) {
    return std::unexpected(
        text_of("job illisible : un objet JSON est attendu", "unreadable job: a JSON object is expected"));
  }
  std::string name = job_name(job);
  // The parsed request thus carries the same trimmed or default name as the entry.
  job["file"] = name;
  const auto gcode = job.find("gcode");
  if (gcode == job.end() || !gcode->is_string())
    return std::unexpected(text_of("job sans G-code", "job without G-code"));
  // The text is moved out and an empty string left in its place, so the parse below still finds a
  // "gcode" string but does not handle the large text. The request gets the real text back further
  // down.
  std::string text = std::exchange(gcode->get_ref<std::string&>(), std::string());
  if (i18n::trim(text).empty()) return std::unexpected(text_of("job vide", "empty job"));
  if (text.size() > kMaxGcodeBytes) {
    return std::unexpected(
        text_of("job trop gros pour Vemro Link (64 Mo au plus)", "job too large for Vemro Link (64 MB at most)"));
  }
  // Read now as its start will read it, so that a job that no start could
  // take is refused at once instead of waiting in the queue. The start
  // brings its own confirmation number.
  job["confirmation"] = std::uint64_t{0};
  auto command = vue::MachineCommand::from_json("start_job", job);
  if (!command) return std::unexpected(std::move(command.error()));
  // A second test for emptiness: a text that is not blank can still hold no line that the job
  // program keeps.
  if (!machine::JobProgram::keeps_a_line(text)) {
    return std::unexpected(machine::CommandError(machine::CommandError::EmptyJob).text());
  }
  auto request =
      std::make_shared<vue::StartJobRequest>(std::move(std::get<vue::cmd::StartJob>(command->command).request));
  const std::size_t bytes = text.size();
  const std::uint64_t lines = count_lines(text);
  request->gcode = base::SharedText(fitted(std::move(text)));
  QueuedJob entry;
  entry.name = std::move(name);
  entry.owner_id = std::move(owner_id);
  entry.owner_name = std::move(owner_name);
  entry.kind = request->kind;
  // Must follow the assignment of the G-code, whose size it reads. The figure is stored because
  // let_go has to subtract exactly what add added.
  entry.kept_bytes = held_bytes(*request);
  entry.request = std::move(request);
  entry.gcode_bytes = bytes;
  entry.lines = lines;
  entry.added = now;
  return entry;
}

// Both limits are tested before anything changes, so a refused entry uses up no id and no bytes.
// The count includes entries being started, as they stay in the waiting state until mark_running.
std::expected<std::uint64_t, std::string> JobQueue::add(QueuedJob&& entry) {
  if (static_cast<std::size_t>(std::ranges::count_if(entries_, &QueuedJob::waiting)) >= kMaxWaiting) {
    return std::unexpected(text_of("la file de Vemro Link est pleine : retirez un job en attente",
                                   "Vemro Link's queue is full: remove a waiting job"));
  }
  // Written as a subtraction so that no sum can overflow; it cannot wrap either, because this test
  // keeps kept_bytes_ at or below the maximum.
  if (entry.kept_bytes > max_kept_bytes_ - kept_bytes_) {
    return std::unexpected(
        i18n::format("la file de Vemro Link est pleine : ses jobs en attente tiennent {} Mo au plus, retirez-en un",
                     "Vemro Link's queue is full: its waiting jobs hold {} MB at most, remove one",
                     max_kept_bytes_ >> 20));
  }
  entry.id = ++last_id_;
  entry.state = QueuedJobState::waiting;
  kept_bytes_ += entry.kept_bytes;
  entries_.push_back(std::move(entry));
  return last_id_;
}

std::vector<ListedJob> JobQueue::listing(std::string_view device_id) const {
  std::vector<ListedJob> listing;
  listing.reserve(entries_.size());
  std::size_t waiting = 0;
  for (const QueuedJob& entry : entries_) {
    // Positions number the waiting entries alone, from 1: a running job followed by two waiting
    // ones gives none, 1, 2. This agrees with position().
    listing.push_back({entry.added, entry.id, std::string(vue::json_name(entry.kind)), entry.lines, entry.message,
                       entry.owner_id == device_id, entry.name, entry.owner_name,
                       entry.waiting() ? std::optional<std::size_t>(++waiting) : std::nullopt, entry.state});
  }
  return listing;
}

nlohmann::json JobQueue::list_json(const std::vector<ListedJob>& listing) {
  nlohmann::json list = nlohmann::json::array();
  for (const ListedJob& entry : listing) {
    // JSON has no way to write an infinity or a NaN, so such a time becomes null.
    list.push_back({{"added", std::isfinite(entry.added) ? nlohmann::json(entry.added) : nlohmann::json(nullptr)},
                    {"id", entry.id},
                    {"kind", entry.kind},
                    {"lines", entry.lines},
                    {"message", entry.message ? nlohmann::json(*entry.message) : nlohmann::json(nullptr)},
                    {"mine", entry.mine},
                    {"name", entry.name},
                    {"owner", entry.owner},
                    {"position", entry.position ? nlohmann::json(*entry.position) : nlohmann::json(nullptr)},
                    {"state", json_name(entry.state)}});
  }
  return list;
}

// An entry that a start has taken is refused even to its owner, since the machine may be about to
// receive it. The withdrawn entry stays listed until a later finish or expire trims it.
std::expected<void, std::string> JobQueue::withdraw(std::uint64_t id, std::string_view device_id) {
  QueuedJob* entry = find_mutable(id);
  if (entry == nullptr) return std::unexpected(text_of("job introuvable dans la file", "job not found in the queue"));
  if (!entry->waiting() || entry->starting) {
    return std::unexpected(text_of("ce job n'attend plus : il ne peut plus être retiré",
                                   "this job is no longer waiting: it can no longer be removed"));
  }
  if (entry->owner_id != device_id) {
    return std::unexpected(text_of("seul l'appareil qui a déposé ce job peut le retirer",
                                   "only the device that queued this job can remove it"));
  }
  end(*entry, QueuedJobState::withdrawn);
  return {};
}

// The pointer refers into entries_, so it must not be kept across a call that adds or trims
// entries.
const QueuedJob* JobQueue::find(std::uint64_t id) const {
  const auto found = std::ranges::find(entries_, id, &QueuedJob::id);
  return found == entries_.end() ? nullptr : &*found;
}

QueuedJob* JobQueue::find_mutable(std::uint64_t id) { return const_cast<QueuedJob*>(std::as_const(*this).find(id)); }

// Looks without claiming: the entry is not marked, and one already being started still gives its
// request.
std::shared_ptr<const vue::StartJobRequest> JobQueue::start_request(std::uint64_t id) const {
  const QueuedJob* entry = find(id);
  if (entry == nullptr || !entry->waiting()) return nullptr;
  return entry->request;
}

// Claims the job for one start: until start_refused or mark_running clears the mark, a second call
// returns null, and the entry can be neither withdrawn nor expired. The entry keeps its own
// reference, so a refused start can be tried again.
std::shared_ptr<const vue::StartJobRequest> JobQueue::take_for_start(std::uint64_t id) {
  QueuedJob* entry = find_mutable(id);
  if (entry == nullptr || !entry->waiting() || entry->starting) return nullptr;
  entry->starting = true;
  return entry->request;
}

// The job keeps its place in the queue and shows the refusal as its message; withdrawal and expiry
// apply to it again.
void JobQueue::start_refused(std::uint64_t id, std::string text) {
  QueuedJob* entry = find_mutable(id);
  if (entry == nullptr || !entry->starting) return;
  entry->starting = false;
  entry->message = std::move(text);
}

bool JobQueue::reassign(std::uint64_t id, std::string device_id, std::string device_name) {
  QueuedJob* entry = find_mutable(id);
  if (entry == nullptr || !entry->waiting()) return false;
  entry->owner_id = std::move(device_id);
  entry->owner_name = std::move(device_name);
  return true;
}

void JobQueue::set_message(std::uint64_t id, std::string text) {
  if (QueuedJob* entry = find_mutable(id)) entry->message = std::move(text);
}

void JobQueue::mark_running(std::uint64_t id) {
  QueuedJob* entry = find_mutable(id);
  if (entry == nullptr) return;
  entry->state = QueuedJobState::running;
  entry->starting = false;
  // Removes the text that an earlier refused start may have left.
  entry->message.reset();
  let_go(*entry);
}

// Acts on a running entry only, so a repeated call for the same id cannot alter the recorded
// outcome.
void JobQueue::finish(std::uint64_t id, bool completed, std::optional<std::string> message) {
  QueuedJob* entry = find_mutable(id);
  if (entry != nullptr && entry->state == QueuedJobState::running) {
    end(*entry, completed ? QueuedJobState::finished : QueuedJobState::interrupted);
    // Set before the trimming, which may erase this entry or move it and leave the pointer
    // invalid.
    entry->message = std::move(message);
  }
  trim_ended();
}

void JobQueue::trim_ended() {
  std::size_t ended = std::ranges::count_if(entries_, &QueuedJob::ended);
  // Entries are appended in order of arrival, so the earliest ended ones go first: with kMaxEnded
  // + 2 of them, the first two are erased and the rest kept. The count is captured by reference
  // because the algorithm may copy the predicate.
  std::erase_if(entries_, [&](const QueuedJob& entry) {
    if (ended <= kMaxEnded || !entry.ended()) return false;
    --ended;
    return true;
  });
}

// `now` must come from the same clock as the time given to submit. An age of exactly
// kExpirySeconds does not expire yet.
void JobQueue::expire(double now) {
  for (QueuedJob& entry : entries_) {
    if (entry.waiting() && !entry.starting && now - entry.added > kExpirySeconds) end(entry, QueuedJobState::expired);
  }
  trim_ended();
}

std::optional<std::size_t> JobQueue::position(std::uint64_t id) const {
  std::size_t place = 0;
  for (const QueuedJob& entry : entries_) {
    if (!entry.waiting()) continue;
    ++place;
    if (entry.id == id) return place;
  }
  return std::nullopt;
}

// The null test makes a second call harmless, so the bytes are subtracted once. The request is
// moved to the leftovers instead of being dropped, because releasing the last reference here would
// free a large text while the service part is held.
void JobQueue::let_go(QueuedJob& entry) {
  if (!entry.request) return;
  kept_bytes_ -= entry.kept_bytes;
  leftovers_.push_back(std::move(entry.request));
  entry.request = nullptr;
}

void JobQueue::end(QueuedJob& entry, QueuedJobState state) {
  entry.state = state;
  let_go(entry);
}

}  // namespace vemro::hub
