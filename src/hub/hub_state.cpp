#include "hub/hub_state.hpp"

#include <chrono>

#include "hub/console.hpp"
#include "base/control_text.hpp"
#include "i18n/text.hpp"
#include "link/link.hpp"

namespace vemro::hub {

HubState::HubState(std::string name, std::string host_name, bool headless, std::uint64_t seed)
    : name_(std::move(name)),
      host_name_(std::move(host_name)),
      headless_(headless),
      machine_information_(profiles::DeviceProfile::builtin_3018()) {
  service_.lock()->pairing = pairing::new_code(pairing::seed_bytes(seed));
}

HubState::~HubState() = default;

bool HubState::has_pendant_page() const { return studio_ && studio_->read("pendant.html").has_value(); }

void HubState::log(ServicePart& service, std::string_view text) {
  service.log_lines.push_back(console::stamped(base::replace_control_characters(text), console::unix_seconds_now()));
  while (service.log_lines.size() > ServicePart::kMaxLogLines) service.log_lines.pop_front();
}

void HubState::log_locked(std::string_view text) { log(*service(), text); }

void HubState::note_client(ServicePart& service, const ClientIdentity& identity, double now) {
  // A device that takes the place of another (a front-end that sends a new
  // id with every request) is not told: a crowd of them would fill the
  // console and push out every other line.
  const std::string_view owner = service.job_owner ? std::string_view(service.job_owner->device_id) : "";
  if (service.clients.record(identity, now, owner) == clients::PairedClients::Recorded::New) {
    log(service,
        i18n::format("appareil appairé : {} ({})", "device paired: {} ({})", identity.device_name, identity.peer));
  }
}

void HubState::note_state_file(const std::string& file, const std::string& text) {
  live()->add_event({{"kind", "state_file"}, {"file", file}, {"text", text}});
  log_locked(text);
}

std::vector<std::string> HubState::take_log_lines() {
  auto service = this->service();
  std::vector<std::string> lines(std::make_move_iterator(service->log_lines.begin()),
                                 std::make_move_iterator(service->log_lines.end()));
  service->log_lines.clear();
  return lines;
}

std::optional<std::string> HubState::take_pending_code() { return std::exchange(service()->pending_code, {}); }

bool HubState::adopt_code(std::string_view text) { return service()->pairing.adopt(text); }

std::string HubState::pairing_code() { return service()->pairing.code; }

std::shared_ptr<link::Link> HubState::current_link() { return *link_slot_.lock(); }

void HubState::set_link(std::shared_ptr<link::Link> link, std::optional<std::string> error) {
  if (link) *machine_information_.lock() = link->profile();
  const bool installing = link != nullptr;
  // The previous reference is released outside the slot's mutex: the last
  // reference to a link joins its session thread.
  std::shared_ptr<link::Link> previous = std::exchange(*link_slot_.lock(), std::move(link));
  if (!installing) {
    const profiles::DeviceProfile profile = *machine_information_.lock();
    live_.lock()->reset(service::machine_json(profile, error));
  }
  // An answer that waits for the old link's state waits no more.
  freshness_.stored(nullptr, 0);
  auto service = this->service();
  // Confirmation numbers restart with every link: a number another device
  // asked for on the old link must not pass on the new one.
  if (previous) service->confirmation_owners.link_changed();
  if (installing) return;
  const std::optional<JobOwner> owner = std::exchange(service->job_owner, std::nullopt);
  if (owner && owner->origin == JobOwner::Origin::Queued) {
    service->queue.finish(owner->job_id, false,
                          error ? *error : i18n::text_string("machine déconnectée", "machine disconnected"));
  }
}

void HubState::set_profile(profiles::DeviceProfile profile, std::optional<std::string> error) {
  *machine_information_.lock() = profile;
  if (current_link()) return;
  live_.lock()->reset(service::machine_json(profile, error));
}

profiles::DeviceProfile HubState::profile() { return *machine_information_.lock(); }

std::string HubState::profile_name() { return machine_information_.lock()->name; }

void HubState::set_pending_profile(profiles::DeviceProfile profile) { *pending_profile_.lock() = std::move(profile); }

std::optional<profiles::DeviceProfile> HubState::take_pending_profile() {
  return std::exchange(*pending_profile_.lock(), std::nullopt);
}

bool HubState::job_running() {
  // The service part is let go before the live part is taken: these two
  // never nest.
  const bool owned = service()->job_owner.has_value();
  return owned || job_shown();
}

bool HubState::job_shown() {
  const auto live = this->live();
  const auto job = live->machine().find("job");
  return job != live->machine().end() && !job->is_null();
}

double unix_time_now() {
  using namespace std::chrono;
  const auto ticks = duration_cast<duration<double>>(system_clock::now().time_since_epoch()).count();
  return ticks < 0 ? 0 : ticks;
}

}  // namespace vemro::hub
