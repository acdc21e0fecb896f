#include "protocol/link_entry_points.hpp"

#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include "protocol/incidents.hpp"
#include "protocol/station_lock.hpp"
#include "records/interrupted_job.hpp"

namespace vemro::vue {

namespace {

std::uint64_t utc_ms_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace

std::expected<void, std::string> emergency_stop(link::Link& link) {
  // The counter first: nothing may come before it.
  auto stopped = link.request_stop();
  records_of(link).stops_asked.fetch_add(1);
  if (!stopped) return std::unexpected(stopped.error().message());
  return {};
}

StateView status_json(link::Link& link) {
  StationLock station(link);
  const StationClock clock{link.now_ms(), utc_ms_now()};
  LinkStatus copy = link.status();
  // After the copy: a job that the copy shows stopped by a STOP finds the
  // STOP recorded as its reason.
  station.catch_up_stops();
  const bool busy = station->busy();
  station->on_machine_update(copy, link, clock);
  link.sync_interrupted_job_files(station.guard());
  std::vector<nlohmann::json> incidents;
  {
    LinkRecords& records = records_of(link);
    std::lock_guard lock(records.tracker_mutex);
    records.tracker.station_busy = busy;
    incidents = incidents_from_events(records.tracker, copy, link.now_ms());
  }
  StateView view = state_view(std::move(copy), std::move(incidents));
  station->write_state(view.object());
  return view;
}

void shut_down(link::Link& link) {
  {
    StationLock station(link);
    station.catch_up_stops();
    station->job_records().record_reason(vemro::station::reason_link_closed());
  }
  link.close();
}

void save_interrupted_job(link::Link& link) {
  // After a start's files, if one is writing them.
  link::RecordFiles files(link);
  {
    StationLock station(link);
    station.catch_up_stops();
    station->job_records().take_running_job();
    link.sync_interrupted_job_files(station.guard());
  }
  files.write();
}

}  // namespace vemro::vue
