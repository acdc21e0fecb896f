#pragma once

// Machines for the hub's in-process tests: links over in-memory wires to
// a GRBL controller that answers at once.

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "link/link.hpp"
#include "link/memory_transport.hpp"

namespace vemro::hub::testing {

// A link over a new wire to an instant GRBL controller.
inline std::shared_ptr<link::Link> memory_link(const profiles::DeviceProfile& profile,
                                               std::shared_ptr<link::MemoryPeer>* peer_out = nullptr) {
  auto peer = std::make_shared<link::MemoryPeer>();
  peer->set_responder(link::instant_grbl());
  auto started = link::Link::start(link::LinkSetup{peer->transport(), "memoire", link::LinkOptions::from_profile(profile),
                                                   profile, std::nullopt, false, {}});
  if (peer_out) *peer_out = peer;
  return started ? *started : nullptr;
}

}  // namespace vemro::hub::testing
