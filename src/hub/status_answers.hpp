#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string_view>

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
// paired, with "clients" [{"me", "name"}, ...] in pairing order. It is
// written once the service part is let go.
nlohmann::json hub_json(hub::HubState& state, std::string_view device_id);

}  // namespace vemro::service
