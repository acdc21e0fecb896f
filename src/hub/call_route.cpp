// POST /hub/v1/call: one machine command from a paired device, under the
// hub's rules about devices (who asked for a confirmation, whose job runs,
// who holds the continuous jog), run on the current link and recorded.

#include <utility>

#include <nlohmann/json.hpp>

#include "hub/api_handlers.hpp"
#include "hub/hub_state.hpp"
#include "hub/owner_rule.hpp"
#include "hub/request_body.hpp"
#include "i18n/text.hpp"
#include "link/link.hpp"
#include "protocol/command_dispatcher.hpp"

namespace vemro::service {

namespace {

using http_server::HttpAnswer;

// Strict on type: a negative number, a fraction, text or a missing key gives none, as does a value
// that is not an object.
std::optional<std::uint64_t> unsigned_field(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number_unsigned()) return std::nullopt;
  return found->get<std::uint64_t>();
}

// The start_job command as a call reads it, its G-code set aside while the
// command is read: the job goes on to the queue, and a job of many
// megabytes is not copied for a check.
std::expected<vue::MachineCommand, std::string> read_start_job(nlohmann::json& args) {
  const auto gcode = args.is_object() ? args.find("gcode") : args.end();
  if (gcode == args.end() || !gcode->is_string()) return vue::MachineCommand::from_json("start_job", args);
  std::string text = std::exchange(gcode->get_ref<std::string&>(), std::string());
  auto command = vue::MachineCommand::from_json("start_job", args);
  // The text has to return before the caller moves args on to submit_job, or the job would go
  // there with empty G-code.
  gcode->get_ref<std::string&>() = std::move(text);
  return command;
}

// A job queued and started in one request.
HttpAnswer queue_and_start(hub::HubState& state, const hub::ClientIdentity& client, nlohmann::json args,
                           json::Budget* budget) {
  // The inner function ends the life of in_force with the read; submit_job is given the budget
  // itself.
  const auto command = [&] {
    const json::Budget::Use in_force(budget);
    return read_start_job(args);
  }();
  if (!command) return refused_for_budget(budget).value_or(error_response(400, command.error()));
  // A command without a confirmation is checked as number 0, so leaving it out does not skip the
  // device check.
  const std::uint64_t number = command->confirmation().value_or(0);
  if (auto refused = check_confirmation_device(state, client.device_id, number)) return std::move(*refused);
  HttpAnswer submitted = submit_job(state, client, std::move(args), budget);
  // The id in the answer tells whether there is a job to start: a body without one, such as
  // {"error": ...}, or one that is not JSON does not throw here, and the answer goes back to the
  // client as it is.
  const auto body = nlohmann::json::parse(submitted.body, nullptr, false);
  const auto id = unsigned_field(body, "id");
  if (!id) return submitted;
  return start_job(state, client, *id, number, false);
}

std::optional<HttpAnswer> check_owner(hub::HubState& state, const hub::ClientIdentity& client, std::string_view op) {
  if (hub::passes_any_owner(op)) return std::nullopt;
  // Read before service() is called: the live() handle is gone at the end of this statement, so
  // the two are not held together.
  const bool suspended = hub::shows_suspended_job(state.live()->machine());
  auto service = state.service();
  auto refusal = hub::check_job_owner(*service, client, op, suspended, hub::unix_time_now());
  if (!refusal) return std::nullopt;
  return error_response(409, *refusal);
}

bool ignores_heartbeat(hub::HubState& state, const hub::ClientIdentity& client) {
  const auto service = state.service();
  // True when nobody holds the jog as well as when another device does.
  return !service->jog_holder || service->jog_holder->device_id != client.device_id;
}

// What the hub remembers of a command that ran, and its log line.
void record(hub::ServicePart& service, const hub::ClientIdentity& client, std::string_view op,
            std::optional<std::uint64_t> confirmation, const nlohmann::json& result) {
  if (op == "ask") {
    if (const auto number = unsigned_field(result, "id")) service.confirmation_owners.record(*number, client.device_id);
  } else if (op == "sd_run") {
    service.job_owner =
        hub::JobOwner{hub::JobOwner::Origin::Direct, 0, client.device_id, client.device_name, hub::unix_time_now()};
  } else if (op == "jog_cancel") {
    // With no holder, ignores_heartbeat is true for whichever device sends one.
    service.jog_holder.reset();
  } else if (op == "jog_continuous") {
    service.jog_holder = hub::JogHolder{client.device_id, client.device_name};
  }
  // A used number is forgotten. When the command fails on the link, call returns before record and
  // the number stays.
  if (confirmation) service.confirmation_owners.remove(*confirmation);

  std::string line;
  if (op == "pause") {
    line = i18n::format("pause demandée par {}", "pause requested by {}", client.device_name);
  } else if (op == "resume") {
    line = i18n::format("reprise confirmée par {}", "resume confirmed by {}", client.device_name);
  } else if (op == "abort_job") {
    line = i18n::format("arrêt du job demandé par {}", "job stop requested by {}", client.device_name);
  } else if (op == "spindle_on") {
    line = i18n::format("broche démarrée par {} (confirmée sur l'appareil)",
                        "spindle started by {} (confirmed on the device)", client.device_name);
  }
  // Commands without a text above leave the line empty and log nothing here.
  if (!line.empty()) hub::HubState::log(service, line);
}

}  // namespace

HttpAnswer call(hub::HubState& state, const hub::ClientIdentity& client, std::string_view op, nlohmann::json args,
                json::Budget* budget) {
  // Handled before the arguments are read and the owner is checked, so neither can refuse an
  // emergency stop.
  if (op == "emergency_stop") return stop(state, client.device_name);
  if (op == "start_job") return queue_and_start(state, client, std::move(args), budget);
  auto command = [&] {
    const json::Budget::Use in_force(budget);
    return vue::MachineCommand::from_json(op, args);
  }();
  if (!command) return refused_for_budget(budget).value_or(error_response(400, command.error()));
  // Comes after the read, so bad arguments still get 400 although the command is not run here.
  if (op == "update_profile" && !state.headless()) return json_response(200, nlohmann::json{{"result", nullptr}});

  // Copied out now, because the command is moved into run_command before record needs the number.
  const std::optional<std::uint64_t> confirmation = command->confirmation();
  if (confirmation) {
    if (auto refused = check_confirmation_device(state, client.device_id, *confirmation)) return std::move(*refused);
  }
  if (auto refused = check_owner(state, client, op)) return std::move(*refused);
  // Answered 200 before the link is used, so a heartbeat from a device that does not hold the jog
  // stops here without being an error.
  if (op == "jog_heartbeat" && ignores_heartbeat(state, client)) {
    return json_response(200, nlohmann::json{{"ignored", true}, {"result", nullptr}});
  }

  // Taken once, so that the link that ran the command is the one awaited below.
  const auto link = state.current_link();
  if (!link) return error_response(409, no_machine_text());
  const vue::CommandAnswer answer = vue::run_command(*link, std::move(*command));
  if (!answer) return error_response(409, answer.error());

  // The service handle lasts for this statement, so it is released before the wait.
  record(*state.service(), client, op, confirmation, *answer);
  // A status read right after the answer shows what the command began.
  state.freshness().await(*link, link->answered_publication());
  return json_response(200, nlohmann::json{{"result", *answer}});
}

}  // namespace vemro::service
