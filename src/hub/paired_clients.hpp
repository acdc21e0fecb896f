#pragma once

#include <string>
#include <vector>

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

// Records an accepted request: the entry of the identity's device id gets
// its name, peer and time replaced, or a new entry is appended. True when
// the entry is new.
bool record(std::vector<hub::PairedClient>& list, const hub::ClientIdentity& identity, double now);

// Removes every entry last seen kExpirySeconds or more before `now`.
void expire(std::vector<hub::PairedClient>& list, double now);

}  // namespace vemro::clients
