#include <nlohmann/json.hpp>

#include "hub/hub_state.hpp"
#include "protocol/state_json.hpp"
#include "station/station.hpp"

namespace vemro::service {

nlohmann::json machine_json(const profiles::DeviceProfile& profile, const std::optional<std::string>& error) {
  nlohmann::json machine = vue::state_json(link::LinkStatus{}, {});
  // The station part of a station made for the profile, as the link's own
  // station writes it: clients see the same keys with or without a link.
  station::Station(profile).write_state(machine);
  machine["link"] = "connecting";
  machine["target"] = "";
  machine["error"] = error ? nlohmann::json(*error) : nlohmann::json(nullptr);
  return machine;
}

}  // namespace vemro::service
