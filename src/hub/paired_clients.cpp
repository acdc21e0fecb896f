#include "hub/paired_clients.hpp"

#include <algorithm>

namespace vemro::clients {

bool record(std::vector<hub::PairedClient>& list, const hub::ClientIdentity& identity, double now) {
  const auto found = std::find_if(list.begin(), list.end(),
                                  [&](const hub::PairedClient& c) { return c.device_id == identity.device_id; });
  if (found != list.end()) {
    found->device_name = identity.device_name;
    found->peer = identity.peer;
    found->last_seen = now;
    return false;
  }
  list.push_back({identity.device_id, identity.device_name, identity.peer, now});
  return true;
}

void expire(std::vector<hub::PairedClient>& list, double now) {
  std::erase_if(list, [now](const hub::PairedClient& c) { return now - c.last_seen >= kExpirySeconds; });
}

}  // namespace vemro::clients
