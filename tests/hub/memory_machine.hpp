#pragma once

// Machines for the hub's in-process tests: links over in-memory wires to
// a GRBL controller that answers at once, and the machine access of the
// main loop that opens them, so that a test can cut any wire it opened.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hub/connection_attempt.hpp"
#include "link/link.hpp"
#include "link/memory_transport.hpp"

namespace vemro::hub::testing {

// A link over a new wire to an instant GRBL controller (and the plain
// station unless told otherwise).
inline std::shared_ptr<link::Link> memory_link(const profiles::DeviceProfile& profile,
                                               std::shared_ptr<link::MemoryPeer>* peer_out = nullptr,
                                               link::StationFactory make_station = {}) {
  auto peer = std::make_shared<link::MemoryPeer>();
  peer->set_responder(link::instant_grbl());
  auto started = link::Link::start(link::LinkSetup{peer->transport(),
                                                   "memoire",
                                                   link::LinkOptions::from_profile(profile),
                                                   profile,
                                                   std::nullopt,
                                                   false,
                                                   std::move(make_station),
                                                   nullptr,
                                                   {},
                                                   {},
                                                   {}});
  if (peer_out) *peer_out = peer;
  return started ? *started : nullptr;
}

// The main loop's access to the outside: listed ports, identification
// answers and opened links as the test sets them.
class MemoryMachines {
 public:
  struct Opened {
    profiles::DeviceProfile profile;
    link::ConnectChoice choice;
    std::shared_ptr<link::MemoryPeer> peer;  // none when the opening failed
  };

  supervision::MachineAccess access() {
    return supervision::MachineAccess{
        [this](const profiles::DeviceProfile& profile, const link::ConnectChoice& choice,
               const std::optional<std::filesystem::path>&) -> std::expected<std::shared_ptr<link::Link>, std::string> {
          std::lock_guard lock(mutex_);
          if (!opening_error.empty()) {
            opened.push_back({profile, choice, nullptr});
            return std::unexpected(opening_error);
          }
          std::shared_ptr<link::MemoryPeer> peer;
          auto link = memory_link(profile, &peer);
          opened.push_back({profile, choice, peer});
          return link;
        },
        [this] {
          std::lock_guard lock(mutex_);
          ++listings;
          return ports;
        },
        [this](std::string_view port, const supervision::SerialSettings&) -> platform::IoResult<link::Identification> {
          std::lock_guard lock(mutex_);
          identified.emplace_back(port);
          const auto answer = answers.find(std::string(port));
          if (answer == answers.end()) return link::Identification::silent();
          return answer->second;
        },
    };
  }

  // What the test sets.
  std::vector<link::PortInfo> ports;
  std::map<std::string, platform::IoResult<link::Identification>> answers;  // by port; silent otherwise
  std::string opening_error;                                                // non-empty: every opening fails with it

  // What the loop did.
  std::vector<Opened> opened;
  std::vector<std::string> identified;
  int listings = 0;

 private:
  std::mutex mutex_;
};

inline link::PortInfo usb_port(std::string name) { return {std::move(name), "", link::PortKind::usb(0x1A86, 0x7523)}; }

}  // namespace vemro::hub::testing
