// The handlers whose machinery is not part of the hub yet, answered from
// what it holds: no machine link can be open, so the machine shows as
// "connecting", the job queue is empty, and every command finds no
// machine. Each function moves to its own file when its feature lands.

#include <nlohmann/json.hpp>

#include "hub/api_handlers.hpp"
#include "hub/hub_state.hpp"
#include "i18n/text.hpp"
#include "json/value.hpp"

namespace vemro::service {

namespace {

std::string no_machine() {
  return std::string(i18n::text("aucune machine connectée à Vemro Link", "no machine connected to Vemro Link"));
}

std::string job_not_found() {
  return std::string(i18n::text("job introuvable dans la file", "job not found in the queue"));
}

hub::HttpAnswer not_available_yet() {
  return error_response(503, i18n::text("pas encore disponible dans ce hub", "not available yet in this hub"));
}

json::Value hub_json(hub::HubState& state, std::string_view device_id) {
  json::Value clients = json::Value::array();
  {
    auto service = state.service();
    for (const auto& client : service->clients) {
      clients.push_back({{"me", client.device_id == device_id}, {"name", client.device_name}});
    }
  }
  return {{"clients", std::move(clients)},   {"headless", state.headless()}, {"name", state.name()}, {"owner", nullptr},
          {"profile", state.profile_name()}, {"queue", json::Value::array()}};
}

// The machine object while no link is up.
json::Value machine_without_link() { return {{"error", nullptr}, {"link", "connecting"}, {"target", ""}}; }

}  // namespace

json::Value status(hub::HubState& state, std::string_view device_id) {
  json::Value answer = {{"api", 1},
                        {"confirm", "client"},
                        {"headless", state.headless()},
                        {"hub", hub_json(state, device_id)},
                        {"name", state.name()},
                        {"pendant", state.has_pendant_page()},
                        {"service", "vemro-hub"}};
  for (const char* key : {"alarm", "homed", "interrupted", "job", "machine", "spindle", "spindle_speed", "state",
                          "tool", "tool_change", "tool_setter", "virtual", "work"}) {
    answer[key] = nullptr;
  }
  answer.update(machine_without_link());
  return answer;
}

json::Value view(hub::HubState& state, std::string_view device_id, std::uint64_t /*since*/) {
  json::Value answer = machine_without_link();
  answer["console"] = json::Value::array();
  answer["events"] = json::Value::array();
  answer["incidents"] = json::Value::array();
  answer["seq"] = 0;
  answer["hub"] = hub_json(state, device_id);
  return answer;
}

json::Value list_jobs(hub::HubState& /*state*/, std::string_view /*device_id*/) { return json::Value::array(); }

json::Value profile_json(hub::HubState& /*state*/) { return nullptr; }

hub::HttpAnswer submit_job(hub::HubState& /*state*/, const hub::ClientIdentity& /*client*/,
                           const json::Value& /*job*/) {
  return not_available_yet();
}

hub::HttpAnswer start_job(hub::HubState& /*state*/, const hub::ClientIdentity& /*client*/, std::uint64_t /*id*/,
                          std::uint64_t /*confirmation*/, bool /*take*/) {
  return error_response(404, job_not_found());
}

hub::HttpAnswer withdraw_job(hub::HubState& /*state*/, const hub::ClientIdentity& /*client*/, std::uint64_t /*id*/) {
  return error_response(409, job_not_found());
}

hub::HttpAnswer call(hub::HubState& state, const hub::ClientIdentity& client, std::string_view op,
                     const json::Value& /*args*/) {
  if (op == "emergency_stop") return stop(state, client.device_name);
  return error_response(409, no_machine());
}

hub::HttpAnswer stop(hub::HubState& /*state*/, std::string_view /*device_name*/) {
  return error_response(409, no_machine());
}

hub::HttpAnswer put_profile(hub::HubState& /*state*/, std::string_view /*device_name*/, std::string_view /*body*/) {
  return not_available_yet();
}

}  // namespace vemro::service
