#include <nlohmann/json.hpp>

#include "hub/hub_state.hpp"
#include "protocol/state_json.hpp"

namespace vemro::service {

nlohmann::json machine_json(const profiles::DeviceProfile& /*profile*/, const std::optional<std::string>& error) {
  nlohmann::json machine = vue::state_json(link::LinkStatus{}, {});
  machine["link"] = "connecting";
  machine["target"] = "";
  machine["error"] = error ? nlohmann::json(*error) : nlohmann::json(nullptr);
  return machine;
}

}  // namespace vemro::service
