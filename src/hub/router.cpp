#include "hub/router.hpp"

#include <nlohmann/json.hpp>
#include <vector>

#include "base/read_number.hpp"
#include "hub/access.hpp"
#include "hub/api_handlers.hpp"
#include "hub/control_text.hpp"
#include "hub/front_end.hpp"
#include "hub/hub_state.hpp"
#include "i18n/language.hpp"
#include "i18n/text.hpp"
#include "json/value.hpp"

namespace vemro::service {

namespace {

using hub::HttpAnswer;

constexpr std::string_view kApiPrefix = "/hub/";
constexpr std::string_view kInfoPath = "/hub/v1/info";

HttpAnswer plain_answer(std::uint16_t status, std::string_view content_type, std::string body) {
  return HttpAnswer{std::move(body), std::string(content_type), status, false};
}

HttpAnswer method_not_allowed() { return error_response(405, "method not allowed"); }
HttpAnswer not_found() { return error_response(404, "not found"); }

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::string_view without_trailing_slashes(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  return path;
}

json::Value body_json(const hub::HttpRequest& request) {
  auto value = json::parse_value(request.body);
  return value ? std::move(*value) : json::Value();
}

// A submitted job, its G-code decoded where it came in: the job's text is
// the body's memory, not a copy beside it.
json::Value job_json(std::string& body) {
  auto value = json::parse_value_taking(body, "gcode");
  return value ? std::move(*value) : json::Value();
}

HttpAnswer front_end_file(const hub::HttpRequest& request, std::string_view path, hub::HubState& state) {
  if (request.method != "GET" && request.method != "HEAD") return method_not_allowed();
  const hub::FrontEndSource* source = state.studio();
  if (source == nullptr) {
    return plain_answer(404, "text/plain; charset=utf-8",
                        i18n::text_string("Vemro Link : Vemro Studio n'est pas servi ici (option --studio).",
                                          "Vemro Link: Vemro Studio is not served here (--studio option)."));
  }
  std::string decoded = percent_decode(path);
  if (without_trailing_slashes(decoded) == "/pendant") decoded = "/pendant.html";
  if (decoded.ends_with('/')) decoded += "index.html";

  std::string relative;
  for (const std::string_view segment : split(decoded, '/')) {
    if (segment.empty()) continue;
    if (segment.front() == '.' || segment.find('\\') != std::string_view::npos || hub::has_control_character(segment)) {
      return plain_answer(403, "text/plain", "forbidden");
    }
    if (!relative.empty()) relative += '/';
    relative += segment;
  }
  if (relative.empty()) return plain_answer(403, "text/plain", "forbidden");

  auto file = source->read(relative);
  if (!file) return plain_answer(404, "text/plain", "not found");
  return plain_answer(200, hub::content_type_for(file->extension), std::move(file->bytes));
}

// Checks the pairing code under the service mutex and records the client.
// The language header counts only for a paired request: an unpaired one
// changes nothing in the hub.
std::optional<HttpAnswer> check_pairing(const hub::HttpRequest& request, const hub::ClientIdentity& identity,
                                        hub::HubState& state) {
  const auto random = pairing::seed_bytes(pairing::draw_seed());
  auto service = state.service();
  const hub::PairingCheck check =
      pairing::check_authorization(service->pairing, request.peer, request.authorization, random);
  switch (check.outcome) {
    case hub::PairingCheck::Outcome::Refused: return error_response(401, "wrong pairing code");
    case hub::PairingCheck::Outcome::Rotated:
      service->pending_code = check.new_code;
      hub::HubState::log(*service, i18n::text("trop de codes faux : nouveau code d'appairage",
                                              "too many wrong codes: new pairing code"));
      return error_response(401, "wrong pairing code");
    case hub::PairingCheck::Outcome::Accepted: break;
  }
  if (state.headless() && request.lang && !request.lang->empty()) i18n::set_language(*request.lang);
  if (clients::record(service->clients, identity, hub::unix_time_now())) {
    hub::HubState::log(*service, i18n::format("appareil appairé : {} ({})", "device paired: {} ({})",
                                              identity.device_name, identity.peer));
  }
  return std::nullopt;
}

// Whether the segments (after "", "hub", "v1") are those of a route, for
// the choice between 405 and 404.
bool is_route_shape(const std::vector<std::string_view>& rest) {
  if (rest.size() == 1) {
    for (const std::string_view route : {"view", "stop", "call", "jobs", "profile", "status"}) {
      if (rest[0] == route) return true;
    }
    return false;
  }
  return rest.size() >= 2 && rest.size() <= 3 && rest[0] == "jobs" && (rest.size() == 2 || rest[2] == "start");
}

HttpAnswer start_route(const hub::HttpRequest& request, const hub::ClientIdentity& client, std::uint64_t id,
                       hub::HubState& state) {
  const json::Value body = body_json(request);
  const json::Value* confirmation = body.is_object() && body.contains("confirmation") ? &body["confirmation"] : nullptr;
  if (confirmation == nullptr || !confirmation->is_number_unsigned()) {
    return error_response(400, i18n::text("numéro de confirmation attendu", "confirmation number expected"));
  }
  const bool take = body.contains("take") && body["take"].is_boolean() && body["take"].get<bool>();
  return start_job(state, client, id, confirmation->get<std::uint64_t>(), take);
}

HttpAnswer call_route(const hub::HttpRequest& request, const hub::ClientIdentity& client, hub::HubState& state) {
  const json::Value body = body_json(request);
  std::string op;
  json::Value args = json::Value::object();
  if (body.is_object()) {
    if (body.contains("op") && body["op"].is_string()) op = body["op"].get<std::string>();
    if (body.contains("args") && body["args"].is_object()) args = body["args"];
  }
  return call(state, client, op, args);
}

}  // namespace

Admission admit(const hub::HttpRequest& request, hub::HubState& state) {
  if (!access::is_local_peer(request.peer)) return {error_response(403, "local network only"), {}};
  const std::string_view path = path_of(request.target);
  if (request.method == "OPTIONS") return {json_response(204, nullptr), {}};
  if (!path.starts_with(kApiPrefix)) return {front_end_file(request, path, state), {}};
  if (path == kInfoPath) {
    return {request.method == "GET" ? json_response(200, info(state)) : method_not_allowed(), {}};
  }
  hub::ClientIdentity identity = hub::ClientIdentity::from_request(request);
  if (auto refused = check_pairing(request, identity, state)) return {std::move(refused), {}};
  return {std::nullopt, std::move(identity)};
}

HttpAnswer dispatch(hub::HttpRequest& request, const hub::ClientIdentity& client, hub::HubState& state) {
  const std::vector<std::string_view> segments = split(without_trailing_slashes(path_of(request.target)), '/');
  if (segments.size() < 4 || segments[0] != "" || segments[1] != "hub" || segments[2] != "v1") return not_found();
  const std::vector<std::string_view> rest(segments.begin() + 3, segments.end());
  const std::string_view method = request.method;

  if (rest.size() == 1) {
    const std::string_view route = rest[0];
    if (method == "GET" && route == "status") return json_response(200, status(state, client.device_id));
    if (method == "GET" && route == "view") {
      const auto since = query_value(request.target, "since");
      return json_response(
          200, view(state, client.device_id, since ? base::read_unsigned<std::uint64_t>(*since).value_or(0) : 0));
    }
    if (method == "GET" && route == "jobs") {
      return json_response(200, json::Value{{"jobs", list_jobs(state, client.device_id)}});
    }
    if (method == "GET" && route == "profile") return json_response(200, profile_json(state));
    if (method == "POST" && route == "jobs") return submit_job(state, client, job_json(request.body));
    if (method == "POST" && route == "call") return call_route(request, client, state);
    if (method == "POST" && route == "stop") return stop(state, client.device_name);
    if (method == "PUT" && route == "profile") return put_profile(state, client.device_name, request.body);
  } else if (is_route_shape(rest)) {
    const bool start = rest.size() == 3;
    if ((method == "POST" && start) || (method == "DELETE" && !start)) {
      const auto id = base::read_unsigned<std::uint64_t>(rest[1]);
      if (!id) return not_found();
      return start ? start_route(request, client, *id, state) : withdraw_job(state, client, *id);
    }
  }
  return is_route_shape(rest) ? method_not_allowed() : not_found();
}

HttpAnswer route(hub::HttpRequest request, hub::HubState& state) {
  Admission admission = admit(request, state);
  if (admission.answer) return std::move(*admission.answer);
  return dispatch(request, admission.identity, state);
}

json::Value info(const hub::HubState& state) {
  return {{"api", 1},
          {"confirm", "client"},
          {"headless", state.headless()},
          {"name", state.name()},
          {"pendant", state.has_pendant_page()},
          {"service", "vemro-hub"}};
}

std::optional<std::string> query_value(std::string_view target, std::string_view key) {
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  for (const std::string_view piece : split(target.substr(question + 1), '&')) {
    const std::size_t equals = piece.find('=');
    if (equals == std::string_view::npos) continue;
    if (piece.substr(0, equals) == key) return percent_decode(piece.substr(equals + 1));
  }
  return std::nullopt;
}

std::string_view path_of(std::string_view target) { return target.substr(0, target.find_first_of("?#")); }

}  // namespace vemro::service
