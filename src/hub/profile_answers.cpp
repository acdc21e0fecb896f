// GET and PUT /hub/v1/profile: the profile in force, shown without its
// board password, and a new one handed to the main loop, which saves it
// and reconnects with it.

#include <nlohmann/json.hpp>

#include "codec/profile_json.hpp"
#include "hub/api_handlers.hpp"
#include "hub/hub_state.hpp"
#include "hub/request_body.hpp"
#include "i18n/text.hpp"
#include "link/link.hpp"
#include "profiles/undriven.hpp"

namespace vemro::service {

namespace {

// The profile's name stands in every status and view: it is held to the
// size of a file name, as a job's name is.
constexpr std::size_t kMaxProfileNameBytes = 255;

}  // namespace

nlohmann::json profile_json(hub::HubState& state) {
  if (const auto link = state.current_link()) return codec::api_value(link->profile());
  return codec::api_value(state.profile());
}

http_server::HttpAnswer put_profile(hub::HubState& state, std::string_view device_name, std::string_view body,
                                    json::Budget* budget) {
  if (!state.headless()) {
    return error_response(403, i18n::text("le profil de la machine se règle sur l'ordinateur qui la partage",
                                          "the machine profile is set on the computer that shares it"));
  }
  auto profile = [&] {
    const json::Budget::Use in_force(budget);
    return codec::profile_from_put_body(body);
  }();
  if (!profile) return refused_for_budget(budget).value_or(error_response(400, profile.error()));
  if (profile->name.size() > kMaxProfileNameBytes) {
    return error_response(
        400, i18n::format("valeur invalide : name, le nom du profil, doit tenir en {} octets au plus",
                          "invalid value: name, the profile's name, must hold at most {} bytes", kMaxProfileNameBytes));
  }
  if (const auto refusal = profiles::undriven_refusal(profile->firmware)) {
    return error_response(400, *refusal);
  }
  if (state.job_running()) {
    return error_response(409, i18n::text("un job est en cours : changez de machine une fois le job terminé",
                                          "a job is running: change the machine once the job is over"));
  }
  const std::string name = profile->name;
  state.set_pending_profile(std::move(*profile));
  state.log_locked(i18n::format("profil « {} » envoyé par {}", "profile \u201c{}\u201d sent by {}", name, device_name));
  return json_response(202, nlohmann::json{{"profile", name}});
}

}  // namespace vemro::service
