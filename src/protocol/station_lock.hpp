#pragma once

#include <optional>

#include "link/link.hpp"
#include "protocol/link_records.hpp"
#include "protocol/plain_station.hpp"

namespace vemro::vue {

// A link's station, locked for as long as this lives, with the commands
// the protocol needs of it. An emergency stop takes no lock, so whoever
// holds the station next tells it of the stops asked since
// (catch_up_stops).
class StationLock {
 public:
  explicit StationLock(link::Link& link)
      : guard_(link.station()), records_(records_of(link)), station_(&command_station(*guard_, plain_)) {}
  StationLock(const StationLock&) = delete;
  StationLock& operator=(const StationLock&) = delete;

  CommandStation& operator*() const { return *station_; }
  CommandStation* operator->() const { return station_; }
  link::Link::StationGuard& guard() { return guard_; }

  // The probing cycles end and a running job records the STOP, once for
  // however many stops came since the last holder.
  void catch_up_stops() {
    const std::uint64_t asked = records_.stops_asked.load();
    if (asked == records_.stops_told) return;
    records_.stops_told = asked;
    station_->cancel_on_stop();
  }

 private:
  link::Link::StationGuard guard_;
  LinkRecords& records_;
  std::optional<PlainCommandStation> plain_;
  CommandStation* station_;
};

}  // namespace vemro::vue
