#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <memory>

#include "hub/api_answer.hpp"
#include "hub/client_identity.hpp"
#include "server/request_handler.hpp"

namespace vemro::hub {
class HubState;
class StopRunner;
}

// Decides everything about a request the server has read: the peer, the
// front-end files, the open information request, the pairing code, the
// language, the client's identity and the handler that answers.
namespace vemro::service {

// What the router decides from a request's head, before its body is read:
// an answer at once (a preflight, every refusal: a peer off the local
// networks, a wrong pairing code or an address that must wait after too
// many), a request served without the code (front-end files, the open
// information request), one from a paired client, or a paired emergency
// stop. The pairing code is checked here, so that an unpaired peer never
// makes the hub receive a large body, nor passes for a stop. A stop with
// the right code from an address that must wait is answered like any
// request from there and carried out by `later` (here, when null).
http_server::Verdict judge(const http_server::HttpRequest& request, hub::HubState& state,
                           hub::StopRunner* later);

// Answers a judged request, its body read. A route may take the body over
// (a submitted job keeps its G-code where it came in).
http_server::HttpAnswer serve(http_server::HttpRequest& request, http_server::Verdict::Kind kind,
                              hub::HubState& state);

// What a judged request, whole, may wait for once served: the machine for
// a job's submission or start, a profile sent, and a call whose command
// may wait for it (told from a small body only); nothing for the others.
http_server::Waits waits_for(const http_server::HttpRequest& request, http_server::Verdict::Kind kind);

// judge, then serve.
http_server::HttpAnswer route(http_server::HttpRequest request, hub::HubState& state);

// The handler through which the server hands requests to the hub.
std::shared_ptr<http_server::RequestHandler> request_handler(std::shared_ptr<hub::HubState> state);

// A route of the API: its method, its path ("{id}" stands for the number
// of a queued job) and whether it asks for the pairing code.
struct ApiRoute {
  std::string_view method;
  std::string_view path;
  bool paired = true;
};

// Every route, from the table the router answers from. Besides them,
// OPTIONS on any path answers a browser's preflight request, and a path
// outside /hub/ asks for a front-end file.
std::vector<ApiRoute> api_routes();

// The answer of GET /hub/v1/info.
nlohmann::json info(const hub::HubState& state);

// The percent-decoded value of the first "key=value" piece of the target's
// query whose key equals `key` exactly; none without one.
std::optional<std::string> query_value(std::string_view target, std::string_view key);

// The request's path: its target up to the first '?' or '#', the scheme
// and authority of an absolute-form target left out.
std::string_view path_of(std::string_view target);

}  // namespace vemro::service
