/*
 * Decides whether a device's command may go through while a job has an owner, and recognises a
 * suspended job in the machine's JSON. With no owner on record every command is allowed; otherwise
 * the sender must be the owner, or take over a suspended job from an absent device, which rewrites
 * the owner in place. check_job_owner does not look at the pass list: a caller asks
 * passes_any_owner for that.
 */
#include "hub/owner_rule.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "i18n/text.hpp"

namespace vemro::hub {

namespace {

// emergency_stop never reaches the rule: the stop is answered first.
constexpr std::array<std::string_view, 17> kPassList = {
    "pause",         "trace",         "abort_job",        "preflight",          "answer_message",
    "override",      "jog_cancel",    "usage_read",       "spindle_off",        "macro_check",
    "settings_rows", "settings_text", "settings_backups", "needs_confirmation", "probe_problems",
    "grid_problems", "keep_out_check"};

constexpr std::array<std::string_view, 13> kTakeOverList = {
    "ask",           "forget",  "resume",  "jog",    "jog_continuous",      "jog_heartbeat",
    "zero",          "probe_z", "coolant", "vacuum", "tool_length_measure", "tool_table_measure",
    "tool_table_set"};

bool listed(std::span<const std::string_view> list, std::string_view op) {
  return std::ranges::find(list, op) != list.end();
}

// The comparison is strict: an owner last seen at 1000 is still present at 1060 and away at
// 1060.5. `now` must come from the same clock as last_seen.
bool owner_away(const ServicePart& service, std::string_view owner_id, double now) {
  const PairedClient* client = service.clients.find(owner_id);
  return client == nullptr || now - client->last_seen > kOwnerAwaySeconds;
}

}  // namespace

bool passes_any_owner(std::string_view op) { return listed(kPassList, op); }

std::optional<std::string> check_job_owner(ServicePart& service, const ClientIdentity& client, std::string_view op,
                                           bool suspended, double now) {
  if (!service.job_owner) return std::nullopt;
  JobOwner& owner = *service.job_owner;
  // The host is tested first: its id is no device's, but a job started at
  // the machine must never be handed to one.
  if (!owner.is_host()) {
    if (owner.device_id == client.device_id) return std::nullopt;
    // All three must hold. A "pause" from another device therefore never changes the owner, since
    // it is not in the take-over list.
    if (suspended && owner_away(service, owner.device_id, now) && listed(kTakeOverList, op)) {
      // Logged before the owner is overwritten, because the line names the former one.
      HubState::log(service, i18n::format("{} prend la main sur le job suspendu de {}, absent",
                                          "{} takes over the suspended job of {}, who is away", client.device_name,
                                          owner.device_name));
      owner.device_id = client.device_id;
      owner.device_name = client.device_name;
      return std::nullopt;
    }
  }
  return i18n::format(
      "un job lancé par {} est en cours : depuis cet appareil, seuls la pause et l'arrêt sont possibles",
      "a job started by {} is running: from this device, only pause and stop are possible", owner.device_name);
}

// Each level is tested before the next is read, so a null or missing job gives false; get_ref
// would throw on a kind that is not a string.
bool shows_suspended_job(const nlohmann::json& machine) {
  if (!machine.is_object()) return false;
  const auto job = machine.find("job");
  if (job == machine.end() || !job->is_object()) return false;
  const auto state = job->find("state");
  if (state == job->end() || !state->is_object()) return false;
  const auto kind = state->find("kind");
  if (kind == state->end() || !kind->is_string()) return false;
  const std::string& name = kind->get_ref<const std::string&>();
  return name == "paused" || name == "tool_change" || name == "program_stop";
}

}  // namespace vemro::hub
