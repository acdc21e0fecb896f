#pragma once

#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string_view>

#include "hub/paired_clients.hpp"

namespace vemro::hub {
class HubState;
}

// What every device polls: the status summary and the view (declared with
// the other handlers), made only from what the hub state holds, and the
// "hub" object they both carry.
namespace vemro::service {

// {"clients", "headless", "name", "owner", "profile", "queue"} as device
// `device_id` sees them: who owns the running job ("mine" for its owner,
// "host" when the hub started it), what is queued, which devices are
// paired.
nlohmann::json hub_json(hub::HubState& state, std::string_view device_id);

// [{"me", "name"}, ...] in pairing order.
nlohmann::json clients_json(std::span<const hub::PairedClient> clients, std::string_view device_id);

}  // namespace vemro::service
