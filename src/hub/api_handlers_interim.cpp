// The handlers whose machinery is not part of the hub yet, answered from
// what it holds: the job queue is empty, and every command finds no
// machine. Each function moves to its own file when its feature lands.

#include <nlohmann/json.hpp>

#include "hub/api_handlers.hpp"
#include "hub/hub_state.hpp"
#include "i18n/text.hpp"
#include "json/value.hpp"

namespace vemro::service {

namespace {

std::string no_machine() {
  return i18n::text_string("aucune machine connectée à Vemro Link", "no machine connected to Vemro Link");
}

std::string job_not_found() {
  return i18n::text_string("job introuvable dans la file", "job not found in the queue");
}

hub::HttpAnswer not_available_yet() {
  return error_response(503, i18n::text("pas encore disponible dans ce hub", "not available yet in this hub"));
}

}  // namespace

json::Value list_jobs(hub::HubState& /*state*/, std::string_view /*device_id*/) { return json::Value::array(); }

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

}  // namespace vemro::service
