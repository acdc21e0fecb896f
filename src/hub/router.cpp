#include "hub/router.hpp"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <ranges>
#include <vector>

#include "base/ascii_case.hpp"
#include "base/control_text.hpp"
#include "base/read_number.hpp"
#include "hub/api_handlers.hpp"
#include "hub/call_waits.hpp"
#include "hub/front_end.hpp"
#include "hub/hub_state.hpp"
#include "hub/request_body.hpp"
#include "hub/stop_runner.hpp"
#include "i18n/language.hpp"
#include "i18n/text.hpp"
#include "json/value.hpp"
#include "protocol/machine_command.hpp"
#include "server/access.hpp"

namespace vemro::service {

namespace {

using http_server::HttpAnswer;
using http_server::HttpRequest;
using http_server::Verdict;
using http_server::Waits;

constexpr std::string_view kApiPrefix = "/hub/";
constexpr std::string_view kInfoPath = "/hub/v1/info";
constexpr std::string_view kStopPath = "/hub/v1/stop";

HttpAnswer plain_answer(std::uint16_t status, std::string_view content_type, std::string body) {
  return HttpAnswer{std::move(body), std::string(content_type), status, false, std::nullopt};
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

HttpAnswer front_end_file(const HttpRequest& request, std::string_view path, hub::HubState& state) {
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
    if (segment.front() == '.' || segment.find('\\') != std::string_view::npos || base::has_control_character(segment)) {
      return plain_answer(403, "text/plain", "forbidden");
    }
    if (!relative.empty()) relative += '/';
    relative += segment;
  }
  if (relative.empty()) return plain_answer(403, "text/plain", "forbidden");

  auto file = source->read(relative);
  if (!file) return plain_answer(404, "text/plain", "not found");
  HttpAnswer answer = plain_answer(200, hub::content_type_for(file->extension), {});
  answer.file = std::move(file->body);
  return answer;
}

std::int64_t steady_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

HttpAnswer too_many_wrong_codes(std::uint32_t wait_s) {
  HttpAnswer answer =
      error_response(429, i18n::format("trop de codes d'appairage faux depuis cette adresse : réessayez dans {} s",
                                       "too many wrong pairing codes from this address: try again in {} s", wait_s));
  answer.retry_after = wait_s;
  return answer;
}

// Checks the pairing code under the service mutex and records the client.
// The language header counts only for a paired request: an unpaired one
// changes nothing in the hub. An address that must wait is refused, the
// emergency stop included; a stop that carries the right code from there
// is still to be carried out (`stop_anyway`), once the mutex is left.
std::optional<HttpAnswer> check_pairing(const HttpRequest& request, bool stop, hub::HubState& state,
                                        bool& stop_anyway) {
  auto service = state.service();
  const hub::PairingCheck check =
      pairing::check_authorization(service->pairing, request.peer, request.authorization, steady_ms_now(), stop);
  switch (check.outcome) {
    case hub::PairingCheck::Outcome::Waiting:
      stop_anyway = check.right_code;
      return too_many_wrong_codes(check.wait_s);
    case hub::PairingCheck::Outcome::Refused:
      if (check.began_waiting_after > 0) {
        hub::HubState::log(*service, i18n::format("trop de codes faux depuis {} ({} de suite) : ses requêtes attendent {} s",
                                                  "too many wrong codes from {} ({} in a row): its requests wait {} s",
                                                  request.peer, check.began_waiting_after, check.wait_s));
      }
      return error_response(401, "wrong pairing code");
    case hub::PairingCheck::Outcome::Accepted: break;
  }
  if (state.headless() && request.lang && !request.lang->empty()) i18n::set_language(*request.lang);
  hub::HubState::note_client(*service, hub::ClientIdentity::from_request(request), hub::unix_time_now());
  return std::nullopt;
}

// What a route's handler is given: the request, the paired client (empty
// for the open route), the hub and the path segment that names a job.
struct RouteCall {
  HttpRequest& request;
  const hub::ClientIdentity& client;
  hub::HubState& state;
  std::string_view id;
};

// A job's number from its path segment; none for anything else.
std::optional<std::uint64_t> job_id(std::string_view segment) { return base::read_unsigned<std::uint64_t>(segment); }

// A submitted job: only the keys its start reads are read, its G-code
// decoded where it came in (the job's text is the body's memory, not a copy
// beside it), whatever else it carries checked and never built.
HttpAnswer submit_route(const RouteCall& c) {
  service::BodyBudget budget(c.request);
  auto job = read_json_body(c.request.body, {.kept = vue::start_job_keys(), .taken = "gcode"}, budget);
  if (!job) return std::move(job.error());
  return submit_job(c.state, c.client, std::move(*job), &budget);
}

HttpAnswer start_route(const RouteCall& c) {
  const auto id = job_id(c.id);
  if (!id) return not_found();
  service::BodyBudget budget(c.request);
  const auto body = read_json_body(c.request.body, {}, budget);
  if (!body) return body.error();
  const auto confirmation = body->is_object() ? body->find("confirmation") : body->end();
  if (confirmation == body->end() || !confirmation->is_number_unsigned()) {
    return error_response(400, i18n::text("numéro de confirmation attendu", "confirmation number expected"));
  }
  const auto take = body->find("take");
  return start_job(c.state, c.client, *id, confirmation->get<std::uint64_t>(),
                   take != body->end() && take->is_boolean() && take->get<bool>());
}

HttpAnswer call_route(const RouteCall& c) {
  static constexpr std::string_view kKept[] = {"op", "args"};
  service::BodyBudget budget(c.request);
  auto body = read_json_body(c.request.body, {.kept = kKept}, budget);
  if (!body) return std::move(body.error());
  const auto op = body->is_object() ? body->find("op") : body->end();
  if (op == body->end() || !op->is_string()) {
    return error_response(400, i18n::text("JSON illisible : un objet avec un texte « op » est attendu",
                                          "unreadable JSON: an object with a text \"op\" is expected"));
  }
  json::Value args = json::Value::object();
  if (const auto given = body->find("args"); given != body->end() && given->is_object()) args = std::move(*given);
  return call(c.state, c.client, op->get_ref<const std::string&>(), std::move(args), &budget);
}

HttpAnswer put_profile_route(const RouteCall& c) {
  service::BodyBudget budget(c.request);
  return put_profile(c.state, c.client.device_name, c.request.body, &budget);
}

HttpAnswer view_route(const RouteCall& c) {
  const auto since = query_value(c.request.target, "since");
  return json_response(
      200, view(c.state, c.client.device_id, since ? base::read_unsigned<std::uint64_t>(*since).value_or(0) : 0));
}

// A route whose answer may wait for the machine: its controller's
// lines, or a command that runs with the machine's station held (a job's
// dry run, a start), or the reconnection of a profile.
Waits machine(const HttpRequest&) { return Waits::Machine; }

Waits call_waits_of(const HttpRequest& request) { return call_waits(request.body); }

// The routes of the API, the one table that the router answers from. The
// open information request is answered before the pairing code is
// checked; the others after. A route without `waits` is answered at once.
struct Route {
  ApiRoute name;
  HttpAnswer (*handle)(const RouteCall&);
  Waits (*waits)(const HttpRequest&) = nullptr;
};

constexpr Route kRoutes[] = {
    {{"GET", kInfoPath, false}, [](const RouteCall& c) { return json_response(200, info(c.state)); }},
    {{"GET", "/hub/v1/status", true},
     [](const RouteCall& c) { return json_response(200, status(c.state, c.client.device_id)); }},
    {{"GET", "/hub/v1/view", true}, view_route},
    {{"GET", "/hub/v1/jobs", true},
     [](const RouteCall& c) {
       return json_response(200, json::Value{{"jobs", list_jobs(c.state, c.client.device_id)}});
     }},
    {{"POST", "/hub/v1/jobs", true}, submit_route, machine},
    {{"DELETE", "/hub/v1/jobs/{id}", true},
     [](const RouteCall& c) {
       const auto id = job_id(c.id);
       return id ? withdraw_job(c.state, c.client, *id) : not_found();
     }},
    {{"POST", "/hub/v1/jobs/{id}/start", true}, start_route, machine},
    {{"GET", "/hub/v1/profile", true}, [](const RouteCall& c) { return json_response(200, profile_json(c.state)); }},
    {{"PUT", "/hub/v1/profile", true}, put_profile_route, machine},
    {{"POST", "/hub/v1/call", true}, call_route, call_waits_of},
    {{"POST", kStopPath, true}, [](const RouteCall& c) { return stop(c.state, c.client.device_name); }},
};

constexpr std::string_view kIdSegment = "{id}";

// Whether the path's segments are those of the route's path; the segment
// that stands for a job's number is kept in `id`. Every request walks the
// table, so the route's path is read in place.
bool matches(std::string_view route_path, const std::vector<std::string_view>& segments, std::string_view& id) {
  std::size_t i = 0;
  for (const auto piece : std::views::split(route_path, '/')) {
    const std::string_view pattern(piece.begin(), piece.end());
    if (i == segments.size()) return false;
    if (pattern == kIdSegment) {
      id = segments[i];
    } else if (pattern != segments[i]) {
      return false;
    }
    ++i;
  }
  return i == segments.size();
}

// The paired route of the request's method and path segments, its job
// number's segment kept in `id`; none when there is none, and then
// `known_path` says whether another method has one.
const Route* paired_route(std::string_view method, const std::vector<std::string_view>& segments, std::string_view& id,
                          bool& known_path) {
  known_path = false;
  for (const Route& route : kRoutes) {
    std::string_view segment;
    if (!route.name.paired || !matches(route.name.path, segments, segment)) continue;
    if (method == route.name.method) {
      id = segment;
      return &route;
    }
    known_path = true;
  }
  return nullptr;
}

// The path's segments, its trailing slashes left out.
std::vector<std::string_view> segments_of(std::string_view path) { return split(without_trailing_slashes(path), '/'); }

// The route served without the pairing code whose path is exactly this.
const Route* open_route(std::string_view path) {
  for (const Route& route : kRoutes) {
    if (!route.name.paired && path == route.name.path) return &route;
  }
  return nullptr;
}

}  // namespace

Verdict judge(const HttpRequest& request, hub::HubState& state, hub::StopRunner* later) {
  const auto at_once = [](HttpAnswer answer) { return Verdict{Verdict::Kind::Answer, std::move(answer)}; };
  if (!access::is_local_peer(request.peer)) return at_once(error_response(403, "local network only"));
  const std::string_view path = path_of(request.target);
  if (request.method == "OPTIONS") return at_once(json_response(204, nullptr));
  if (!path.starts_with(kApiPrefix)) return {Verdict::Kind::Open, {}};
  if (const Route* open = open_route(path)) {
    if (request.method != open->name.method) return at_once(method_not_allowed());
    return {Verdict::Kind::Open, {}};
  }
  const bool stop = request.method == "POST" && without_trailing_slashes(path) == kStopPath;
  bool stop_anyway = false;
  if (auto refused = check_pairing(request, stop, state, stop_anyway)) {
    Verdict verdict = at_once(std::move(*refused));
    if (stop_anyway) {
      // Carried out once answered, and apart, as a wrong code is answered:
      // neither the answer nor its time tells a guesser the code was right.
      verdict.after_answer = [&state, later, device_name = hub::ClientIdentity::from_request(request).device_name] {
        if (later == nullptr) {
          (void)service::stop(state, device_name);
        } else {
          later->ask(device_name);
        }
      };
    }
    return verdict;
  }
  return {stop ? Verdict::Kind::Stop : Verdict::Kind::Paired, {}};
}

HttpAnswer serve(HttpRequest& request, Verdict::Kind kind, hub::HubState& state) {
  const std::string_view path = path_of(request.target);
  if (kind == Verdict::Kind::Open) {
    if (const Route* open = open_route(path)) return open->handle(RouteCall{request, {}, state, {}});
    return front_end_file(request, path, state);
  }
  const hub::ClientIdentity client = hub::ClientIdentity::from_request(request);
  if (kind == Verdict::Kind::Stop) {
    HttpAnswer stopped = stop(state, client.device_name);
    // An address that began to wait since the head was judged is answered
    // as every request from there.
    const std::uint32_t wait_s = pairing::wait_left(state.service()->pairing, request.peer, steady_ms_now());
    return wait_s > 0 ? too_many_wrong_codes(wait_s) : stopped;
  }
  std::string_view id;
  bool known_path = false;
  if (const Route* route = paired_route(request.method, segments_of(path), id, known_path)) {
    return route->handle(RouteCall{request, client, state, id});
  }
  return known_path ? method_not_allowed() : not_found();
}

Waits waits_for(const HttpRequest& request, Verdict::Kind kind) {
  if (kind != Verdict::Kind::Paired) return Waits::Nothing;
  std::string_view id;
  bool known_path = false;
  const Route* route = paired_route(request.method, segments_of(path_of(request.target)), id, known_path);
  return route != nullptr && route->waits != nullptr ? route->waits(request) : Waits::Nothing;
}

HttpAnswer route(HttpRequest request, hub::HubState& state) {
  Verdict verdict = judge(request, state, nullptr);
  if (verdict.kind == Verdict::Kind::Answer) {
    if (verdict.after_answer) verdict.after_answer();
    return std::move(verdict.answer);
  }
  return serve(request, verdict.kind, state);
}

std::shared_ptr<http_server::RequestHandler> request_handler(std::shared_ptr<hub::HubState> state) {
  class Handler final : public http_server::RequestHandler {
   public:
    explicit Handler(std::shared_ptr<hub::HubState> state)
        : state_(std::move(state)),
          stops_([state = state_](const std::string& device_name) { (void)service::stop(*state, device_name); }) {}
    Verdict judge(const HttpRequest& request) override { return service::judge(request, *state_, &stops_); }
    Waits waits_for(const HttpRequest& request, Verdict::Kind kind) override {
      return service::waits_for(request, kind);
    }
    HttpAnswer serve(HttpRequest& request, Verdict::Kind kind) override {
      return service::serve(request, kind, *state_);
    }

   private:
    std::shared_ptr<hub::HubState> state_;
    hub::StopRunner stops_;
  };
  return std::make_shared<Handler>(std::move(state));
}

std::vector<ApiRoute> api_routes() {
  std::vector<ApiRoute> routes;
  for (const Route& route : kRoutes) routes.push_back(route.name);
  return routes;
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

std::string_view path_of(std::string_view target) {
  // An absolute-form target, which an HTTP/1.1 server must take as well
  // ("http://host:port/path?query"), is read from its path on; its path
  // may be empty, which stands for "/".
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (!base::starts_with_ignoring_ascii_case(target, scheme)) continue;
    std::string_view rest = target.substr(scheme.size());
    rest.remove_prefix(std::min(rest.find_first_of("/?#"), rest.size()));
    const std::string_view path = rest.substr(0, rest.find_first_of("?#"));
    return path.empty() ? "/" : path;
  }
  return target.substr(0, target.find_first_of("?#"));
}

}  // namespace vemro::service
