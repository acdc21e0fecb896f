#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "hub/api_answer.hpp"
#include "hub/client_identity.hpp"

namespace vemro::hub {
class HubState;
}
namespace vemro::json {
class Budget;
}

// The handlers of the paired /hub/v1 routes. The router has checked the
// peer and the pairing code, set the language and built the client's
// identity before it calls one; no hub-state lock is held during a call.
// A handler given a budget reads what the client sent (a job, a command's
// arguments, a profile) with it in force (json/budget.hpp), and answers 413
// when that reading passed it.
//
// The handlers live in files of their own: status_answers.cpp,
// profile_answers.cpp, stop_answer.cpp, job_routes.cpp and call_route.cpp.
namespace vemro::service {

// GET status: the compact summary of the machine and the hub.
nlohmann::json status(hub::HubState& state, std::string_view device_id);
// GET view?since=: the machine object and the log entries newer than since.
nlohmann::json view(hub::HubState& state, std::string_view device_id, std::uint64_t since);
// GET jobs: the queue as the device sees it (the array of {"jobs": ...}).
nlohmann::json list_jobs(hub::HubState& state, std::string_view device_id);
// GET profile: the profile of the link, else the machine information's.
nlohmann::json profile_json(hub::HubState& state);
// POST jobs: dry run, then queue.
http_server::HttpAnswer submit_job(hub::HubState& state, const hub::ClientIdentity& client, nlohmann::json job,
                                   json::Budget* budget = nullptr);
// POST jobs/{id}/start.
http_server::HttpAnswer start_job(hub::HubState& state, const hub::ClientIdentity& client, std::uint64_t id,
                          std::uint64_t confirmation, bool take);
// DELETE jobs/{id}: withdraws a waiting job of the device.
http_server::HttpAnswer withdraw_job(hub::HubState& state, const hub::ClientIdentity& client, std::uint64_t id);
// POST call: one machine command.
http_server::HttpAnswer call(hub::HubState& state, const hub::ClientIdentity& client, std::string_view op,
                             nlohmann::json args, json::Budget* budget = nullptr);
// POST stop: the emergency stop.
http_server::HttpAnswer stop(hub::HubState& state, std::string_view device_name);
// PUT profile: a new profile for the main loop to apply.
http_server::HttpAnswer put_profile(hub::HubState& state, std::string_view device_name, std::string_view body,
                                    json::Budget* budget = nullptr);

// ---- Shared by the handlers ----

// The 403 answer when the newest ask of that confirmation number did not
// come from this device (or nobody asked for it).
std::optional<http_server::HttpAnswer> check_confirmation_device(hub::HubState& state, std::string_view device_id,
                                                         std::uint64_t number);
// "no machine connected to Vemro Link", in the language of the moment.
std::string no_machine_text();

}  // namespace vemro::service
