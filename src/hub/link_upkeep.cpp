/*
 * Reads, closes and records an open link, taking its station before touching the job records or
 * their files.
 */
#include "hub/link_upkeep.hpp"

#include <nlohmann/json.hpp>

#include "link/link.hpp"
#include "protocol/state_json.hpp"
#include "records/interrupted_job.hpp"

namespace vemro::supervision {

nlohmann::json machine_state(link::Link& link, vue::IncidentTracker& incidents) {
  auto station = link.station();
  const link::LinkStatus copy = link.status();
  link.sync_interrupted_job_files(station);
  auto made = vue::incidents_from_events(incidents, copy, link.now_ms());
  return vue::state_json(copy, std::move(made));
}

void shut_down(link::Link& link) {
  // The reason is recorded before the close. The station is held for this statement only, so
  // close() runs without it.
  link.station()->job_records().record_reason(station::reason_link_closed());
  link.close();
}

void save_interrupted_job(link::Link& link) {
  auto station = link.station();
  station->job_records().take_running_job();
  link.sync_interrupted_job_files(station);
}

}  // namespace vemro::supervision
