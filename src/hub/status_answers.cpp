#include "hub/status_answers.hpp"

#include <nlohmann/json.hpp>
#include <string_view>

#include "hub/api_handlers.hpp"
#include "hub/hub_state.hpp"
#include "link/link.hpp"

namespace vemro::service {

namespace {

// The keys of the stored machine object that the status copies as they
// stand; "homed" is copied from "home" besides.
constexpr std::string_view kCopiedKeys[] = {
    "alarm", "error",  "interrupted", "job",         "link",        "machine", "spindle", "spindle_speed",
    "state", "target", "tool",        "tool_change", "tool_setter", "virtual", "work",
};

nlohmann::json value_or_null(const nlohmann::json& object, std::string_view key) {
  const auto found = object.find(key);
  return found == object.end() ? nlohmann::json(nullptr) : *found;
}

// The status keys of the stored machine object, or of the no-link object
// of the machine information before anything was stored (taken inside the
// live part).
void copy_machine_keys(hub::HubState& state, nlohmann::json& answer) {
  const auto live = state.live();
  const nlohmann::json* machine = &live->machine();
  nlohmann::json stand_in;
  if (machine->is_null()) {
    stand_in = machine_json(state.profile(), std::nullopt);
    machine = &stand_in;
  }
  for (const std::string_view key : kCopiedKeys) answer[key] = value_or_null(*machine, key);
  answer["homed"] = value_or_null(*machine, "home");
}

nlohmann::json owner_json(const std::optional<hub::JobOwner>& owner, std::string_view device_id) {
  if (!owner) return nullptr;
  return {{"host", owner->is_host()}, {"mine", owner->device_id == device_id}, {"name", owner->device_name}};
}

}  // namespace

nlohmann::json status(hub::HubState& state, std::string_view device_id) {
  nlohmann::json answer = {{"api", 1},
                           {"confirm", "client"},
                           {"headless", state.headless()},
                           {"name", state.name()},
                           {"pendant", state.has_pendant_page()},
                           {"service", "vemro-hub"}};
  copy_machine_keys(state, answer);
  answer["hub"] = hub_json(state, device_id);
  return answer;
}

nlohmann::json view(hub::HubState& state, std::string_view device_id, std::uint64_t since) {
  nlohmann::json answer = state.live()->since_json(since);
  if (!answer.contains("link")) {
    nlohmann::json stand_in = machine_json(state.profile(), std::nullopt);
    for (auto& [key, value] : stand_in.items()) {
      if (!answer.contains(key)) answer[key] = std::move(value);
    }
  }
  answer["hub"] = hub_json(state, device_id);
  return answer;
}

nlohmann::json hub_json(hub::HubState& state, std::string_view device_id) {
  auto service = state.service();
  const std::shared_ptr<link::Link> link = state.current_link();
  const std::string profile = link ? link->profile().name : state.profile_name();
  return {{"clients", clients_json(service->clients, device_id)},
          {"headless", state.headless()},
          {"name", state.name()},
          {"owner", owner_json(service->job_owner, device_id)},
          {"profile", profile},
          {"queue", service->queue.list_json(device_id)}};
}

nlohmann::json clients_json(std::span<const hub::PairedClient> clients, std::string_view device_id) {
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& client : clients)
    rows.push_back({{"me", client.device_id == device_id}, {"name", client.device_name}});
  return rows;
}

}  // namespace vemro::service
