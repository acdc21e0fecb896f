#include "hub/status_answers.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/api_handlers.hpp"
#include "hub/hub_state.hpp"
#include "link/link.hpp"

namespace vemro::service {

namespace {

// The keys of the stored machine object that the status copies as they
// stand; "homed" is copied from "home" besides. A STOP on its way shows
// there too: until the board says it halted, "state" reads as before
// ("idle", "run") and "alarm" null, while the machine may still move.
constexpr std::string_view kCopiedKeys[] = {
    "alarm", "error",           "interrupted", "job",  "link",        "machine",     "spindle", "spindle_speed",
    "state", "stop_on_its_way", "target",      "tool", "tool_change", "tool_setter", "virtual", "work",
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

// The parts of the "hub" object that the service part holds, copied out
// of it as one device sees them. Every request's pairing check takes that
// part, a STOP's too: with many devices polling, each writing the paired
// devices and the queue under it, a STOP waited behind their answers.
struct ServiceListing {
  struct Client {
    bool me = false;
    std::string name;
  };
  struct Owner {
    bool host = false;
    bool mine = false;
    std::string name;
  };
  std::vector<Client> clients;
  std::optional<Owner> owner;
  std::vector<hub::ListedJob> queue;
};

ServiceListing service_listing(hub::HubState& state, std::string_view device_id) {
  ServiceListing listing;
  const auto service = state.service();
  listing.clients.reserve(service->clients.size());
  for (const auto& client : service->clients)
    listing.clients.push_back({client.device_id == device_id, client.device_name});
  if (const auto& owner = service->job_owner) {
    listing.owner = ServiceListing::Owner{owner->is_host(), owner->device_id == device_id, owner->device_name};
  }
  listing.queue = service->queue.listing(device_id);
  return listing;
}

nlohmann::json clients_json(const std::vector<ServiceListing::Client>& clients) {
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& client : clients) rows.push_back({{"me", client.me}, {"name", client.name}});
  return rows;
}

nlohmann::json owner_json(const std::optional<ServiceListing::Owner>& owner) {
  if (!owner) return nullptr;
  return {{"host", owner->host}, {"mine", owner->mine}, {"name", owner->name}};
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
  const ServiceListing listing = service_listing(state, device_id);
  const std::shared_ptr<link::Link> link = state.current_link();
  const std::string profile = link ? link->profile().name : state.profile_name();
  return {{"clients", clients_json(listing.clients)},
          {"headless", state.headless()},
          {"name", state.name()},
          {"owner", owner_json(listing.owner)},
          {"profile", profile},
          {"queue", hub::JobQueue::list_json(listing.queue)}};
}

}  // namespace vemro::service
