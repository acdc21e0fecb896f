#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/http_answer.hpp"
#include "hub/http_request.hpp"

namespace vemro::hub {
class HubState;
}

// Decides everything about a request the server has read: the peer, the
// front-end files, the open information request, the pairing code, the
// language, the client's identity and the handler that answers.
namespace vemro::service {

// What the router decides before it needs the request's body: an answer
// (OPTIONS, front-end files, info, every refusal), or the identity of a
// paired client whose API request goes on to dispatch. The server admits a
// request before it reads a large body, so that an unpaired peer never
// makes the hub receive one.
struct Admission {
  std::optional<hub::HttpAnswer> answer;
  hub::ClientIdentity identity;
};
Admission admit(hub::HttpRequest& request, hub::HubState& state);

// Runs the route of an admitted API request (body read). A route may take
// the body over (a submitted job keeps its G-code where it came in).
hub::HttpAnswer dispatch(hub::HttpRequest& request, const hub::ClientIdentity& client, hub::HubState& state);

// admit, then dispatch.
hub::HttpAnswer route(hub::HttpRequest request, hub::HubState& state);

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

// The request's path: its target up to the first '?' or '#'.
std::string_view path_of(std::string_view target);

}  // namespace vemro::service
