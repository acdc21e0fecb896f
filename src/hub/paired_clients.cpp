/*
 * Remembers devices up to a total, a share per address and an age. The list holds the entries,
 * with an index by device id and a count per address beside it; every removal goes through forget,
 * which keeps the three in step. There is no lock here, so callers must not let two threads in at
 * once.
 */
#include "hub/paired_clients.hpp"

namespace vemro::clients {

PairedClients::Recorded PairedClients::record(const hub::ClientIdentity& identity, double now, std::string_view kept) {
  if (const auto found = by_id_.find(identity.device_id); found != by_id_.end()) {
    hub::PairedClient& client = *found->second;
    client.device_name = identity.device_name;
    // A device that changes address takes its count along, so that a later forget lowers the right
    // one.
    if (client.peer != identity.peer) {
      count(client.peer, -1);
      client.peer = identity.peer;
      count(client.peer, 1);
    }
    client.last_seen = now;
    return Recorded::Known;
  }
  Recorded recorded = Recorded::New;
  const auto held = per_address_.find(identity.peer);
  const bool share_full = held != per_address_.end() && held->second >= kMostDevicesPerAddress;
  if (share_full || list_.size() >= kMostDevices) {
    // A full address gives up one of its own entries even when the whole list is full too: that
    // single removal makes room under both limits.
    if (const Entry stale = stalest(share_full ? &identity.peer : nullptr, kept); stale != list_.end()) forget(stale);
    recorded = Recorded::Replacing;
  }
  list_.push_back({identity.device_id, identity.device_name, identity.peer, now});
  // The key views the id inside the list node, which never moves; a view of identity's would
  // dangle once the request is gone.
  by_id_.emplace(list_.back().device_id, std::prev(list_.end()));
  count(identity.peer, 1);
  return recorded;
}

void PairedClients::expire(double now) {
  for (auto entry = list_.begin(); entry != list_.end();) {
    // Taken first, because forget invalidates `entry`.
    const auto next = std::next(entry);
    if (now - entry->last_seen >= kExpirySeconds) forget(entry);
    entry = next;
  }
}

const hub::PairedClient* PairedClients::find(std::string_view device_id) const {
  const auto found = by_id_.find(device_id);
  return found == by_id_.end() ? nullptr : &*found->second;
}

void PairedClients::forget(Entry entry) {
  // The node goes last: the index key views its id, and its peer is still needed for the count.
  by_id_.erase(entry->device_id);
  count(entry->peer, -1);
  list_.erase(entry);
}

void PairedClients::count(const std::string& peer, int change) {
  if (change > 0) {
    ++per_address_[peer];
  } else if (const auto held = per_address_.find(peer); held != per_address_.end() && --held->second == 0) {
    per_address_.erase(held);
  }
}

PairedClients::Entry PairedClients::stalest(const std::string* peer, std::string_view kept) {
  Entry oldest = list_.end();
  for (auto entry = list_.begin(); entry != list_.end(); ++entry) {
    if ((peer != nullptr && entry->peer != *peer) || entry->device_id == kept) continue;
    // Strictly less, so of two entries with equal times the earlier arrival is chosen.
    if (oldest == list_.end() || entry->last_seen < oldest->last_seen) oldest = entry;
  }
  return oldest;
}

}  // namespace vemro::clients
