#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

#include "hub/client_identity.hpp"

// The devices that sent an accepted pairing code, in arrival order, keyed
// by device id.
namespace vemro::hub {

struct PairedClient {
  std::string device_id;
  std::string device_name;
  std::string peer;
  double last_seen = 0;  // UTC seconds since 1970, with the fraction

  bool operator==(const PairedClient&) const = default;
};

}  // namespace vemro::hub

namespace vemro::clients {

// A client silent this long (seconds) is forgotten.
inline constexpr double kExpirySeconds = 600;
// The devices remembered at once, at most, and from one address: past
// them, the one seen longest ago (of that address, when it holds its
// share) is forgotten for the newcomer. A front-end that sends a new device
// id with every request would otherwise grow the list without end, and
// every request's pairing check and every status copy it whole. The device
// that owns the job is never the one forgotten: missing from the list, it
// would count as away, and any device could take its suspended job over.
inline constexpr std::size_t kMostDevices = 256;
inline constexpr std::size_t kMostDevicesPerAddress = 32;

// The list, found by device id at once.
class PairedClients {
 public:
  // What recording a request did.
  enum class Recorded {
    Known,     // the device was in the list
    New,       // a device not in the list, added
    Replacing  // the same, in place of another device
  };

  PairedClients() = default;
  // The index holds views of the entries' ids: a copy would point into
  // the list it came from.
  PairedClients(const PairedClients&) = delete;
  PairedClients& operator=(const PairedClients&) = delete;

  // Records an accepted request: the entry of the identity's device id gets
  // its name, peer and time replaced, or a new entry is appended; `kept` is
  // the id of a device that must not be forgotten for it.
  Recorded record(const hub::ClientIdentity& identity, double now, std::string_view kept = {});
  // Removes every entry last seen kExpirySeconds or more before `now`.
  void expire(double now);

  // The entry of that device; none when it is not in the list.
  const hub::PairedClient* find(std::string_view device_id) const;

  std::size_t size() const { return list_.size(); }
  bool empty() const { return list_.empty(); }
  // In arrival order.
  auto begin() const { return list_.cbegin(); }
  auto end() const { return list_.cend(); }
  const hub::PairedClient& front() const { return list_.front(); }

 private:
  using Entry = std::list<hub::PairedClient>::iterator;

  void forget(Entry entry);
  void count(const std::string& peer, int change);
  // The entry seen longest ago but `kept`'s, of the address when one is
  // given.
  Entry stalest(const std::string* peer, std::string_view kept);

  std::list<hub::PairedClient> list_;
  std::unordered_map<std::string_view, Entry> by_id_;  // views of the entries' ids
  std::unordered_map<std::string, std::size_t> per_address_;
};

}  // namespace vemro::clients
