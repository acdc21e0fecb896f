// The main loop's bookkeeping on the hub state, once per turn while a link
// is up: the machine object goes to the views, and its new events settle
// who owns the job, who holds the continuous jog, and which devices are
// still paired.

#include <cstdint>
#include <string>

#include "hub/hub_state.hpp"
#include "i18n/text.hpp"

namespace vemro::hub {

namespace {

// A job owner with no job in the machine object is let go after this long
// (seconds): the start may not have reached the state yet.
constexpr double kStaleOwnerSeconds = 5;

std::optional<std::string> text_field(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::string text_of(const nlohmann::json& event, const char* key) { return text_field(event, key).value_or(""); }

std::uint64_t code_of(const nlohmann::json& event) {
  const auto found = event.find("code");
  return found != event.end() && found->is_number_unsigned() ? found->get<std::uint64_t>() : 0;
}

bool holds_value(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && !found->is_null();
}

void on_lost(ServicePart& service, const nlohmann::json& event) {
  service.jog_holder.reset();
  const std::string text = text_of(event, "text");
  const std::optional<JobOwner> owner = std::exchange(service.job_owner, std::nullopt);
  if (!owner) return;
  if (owner->origin == JobOwner::Origin::Queued) {
    service.queue.finish(owner->job_id, false, i18n::format("liaison perdue : {}", "connection lost: {}", text));
  }
  HubState::log(service,
                i18n::format("liaison perdue pendant le job : {}", "connection lost during the job: {}", text));
}

// The first alarm or error of an owned job is why it was cut short.
void on_failure(ServicePart& service, const nlohmann::json& event, bool alarm) {
  if (!service.job_owner || service.job_failure) return;
  const std::uint64_t code = code_of(event);
  const std::string text = text_of(event, "text");
  service.job_failure = alarm ? i18n::format("alarme {} : {}", "alarm {}: {}", code, text)
                              : i18n::format("erreur {} : {}", "error {}: {}", code, text);
}

void on_event(ServicePart& service, const HubState& state, const nlohmann::json& event, const nlohmann::json& machine,
              double now) {
  if (!event.is_object()) return;
  const auto kind_field = event.find("kind");
  if (kind_field == event.end() || !kind_field->is_string()) return;
  const std::string& kind = kind_field->get_ref<const std::string&>();
  if (kind == "lost") {
    on_lost(service, event);
  } else if (kind == "alarm" || kind == "error") {
    on_failure(service, event, kind == "alarm");
  } else if (kind == "job_started") {
    if (service.job_owner) return;
    service.job_owner = JobOwner{JobOwner::Origin::Direct, 0, std::string(kHostId), state.host_name(), now};
    service.job_failure.reset();
  } else if (kind == "tool_change") {
    if (!service.job_owner) return;
    HubState::log(service, i18n::format("changement d'outil : invite montrée à {}", "tool change: prompt shown to {}",
                                        service.job_owner->device_name));
  } else if (kind == "job_finished") {
    const auto completed = event.find("completed");
    HubState::end_job(service, machine, completed != event.end() && completed->is_boolean() && completed->get<bool>());
  } else if (kind == "jog_heartbeat_lost") {
    const auto holder = std::exchange(service.jog_holder, std::nullopt);
    if (!holder) return;
    HubState::log(service,
                  i18n::format("déplacement continu arrêté : {} ne le tient plus (doigt levé ou liaison perdue)",
                               "continuous jog stopped: {} no longer holds it (finger lifted or connection "
                               "lost)",
                               holder->device_name));
  }
}

}  // namespace

void HubState::tick(nlohmann::json machine, double now) {
  const std::vector<nlohmann::json> events = live()->append(std::move(machine));
  const nlohmann::json stored = live()->machine();

  auto service = this->service();
  for (const auto& event : events) on_event(*service, *this, event, stored, now);
  // A job that no longer shows in the state, some time after its owner
  // registered, has ended without telling.
  if (!holds_value(stored, "job") && service->job_owner && now - service->job_owner->since > kStaleOwnerSeconds) {
    end_job(*service, stored, !holds_value(stored, "interrupted"));
  }
  service->queue.expire(now);
  service->clients.expire(now);
}

void HubState::end_job(ServicePart& service, const nlohmann::json& machine, bool completed) {
  const std::optional<JobOwner> owner = std::exchange(service.job_owner, std::nullopt);
  if (!owner) return;
  std::optional<std::string> reason;
  if (!completed) {
    const auto interrupted = machine.find("interrupted");
    if (interrupted != machine.end()) reason = text_field(*interrupted, "reason");
    if (!reason) reason = service.job_failure;
    if (!reason) reason = i18n::text_string("job interrompu", "job interrupted");
  }
  if (owner->origin == JobOwner::Origin::Queued) service.queue.finish(owner->job_id, completed, reason);
  if (reason) {
    log(service, i18n::format("job interrompu ({}) : {}", "job interrupted ({}): {}", owner->device_name, *reason));
  } else {
    log(service, i18n::format("job terminé ({})", "job finished ({})", owner->device_name));
  }
  service.job_failure.reset();
}

}  // namespace vemro::hub
