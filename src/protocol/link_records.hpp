#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "protocol/confirmations.hpp"
#include "protocol/incidents.hpp"

namespace vemro::link {
class Link;
}

namespace vemro::vue {

// What the client protocol keeps for each link, beside the link's own
// state: its pending confirmations (numbers restart at 1 with every
// link), its incident marks, and the emergency stops the station has still
// to hear of. Locks, where nested: the link's station mutex, then
// `confirmations_mutex`; `tracker_mutex` alone.
struct LinkRecords {
  std::mutex confirmations_mutex;
  PendingConfirmations confirmations;  // under confirmations_mutex

  std::mutex tracker_mutex;
  IncidentTracker tracker;  // under tracker_mutex

  // Emergency stops asked on this link. The stop itself takes no lock, so
  // the station hears of it from the next holder of the station mutex.
  std::atomic<std::uint64_t> stops_asked{0};
  std::uint64_t stops_told = 0;  // under the station mutex

  // The jog stops (cancels, and pauses, which cancel a jog) asked on this
  // link, and those not answered yet (see run_held_command).
  std::atomic<std::uint64_t> jog_stops_asked{0};
  std::atomic<std::uint64_t> jog_stops_open{0};
};

// The records of `link`, made with it on first use.
LinkRecords& records_of(link::Link& link);

}  // namespace vemro::vue
