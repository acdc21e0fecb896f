// POST /hub/v1/stop: the machine is stopped at once, whatever command
// holds its link. The STOP counter is raised before any lock is taken.

#include <nlohmann/json.hpp>

#include "hub/api_handlers.hpp"
#include "hub/hub_state.hpp"
#include "i18n/text.hpp"
#include "link/link.hpp"
#include "protocol/link_entry_points.hpp"

namespace vemro::service {

http_server::HttpAnswer stop(hub::HubState& state, std::string_view device_name) {
  const auto link = state.current_link();
  if (!link) return error_response(409, no_machine_text());
  auto stopped = vue::emergency_stop(*link);
  {
    // The holder's next heartbeat must not start the jog again.
    auto service = state.service();
    service->jog_holder.reset();
    hub::HubState::log(*service, i18n::format("ARRÊT demandé par {}", "STOP requested by {}", device_name));
  }
  if (!stopped) return error_response(409, stopped.error());
  return json_response(200, nlohmann::json{{"result", nullptr}});
}

}  // namespace vemro::service
