#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "hub/hub_state.hpp"

// Who may send a machine command while a job runs: its owner, any device
// for the few commands that only pause, watch or stop it, and another
// device that takes over a suspended job whose owner has gone away.
namespace vemro::hub {

// The owner counts as away once its last request is this old (seconds).
inline constexpr double kOwnerAwaySeconds = 60;

// Commands any device may send during another device's job.
bool passes_any_owner(std::string_view op);

// Whether `client` may run `op` at `now` (UTC seconds), the stored machine
// object showing a suspended job or not. A device that takes a suspended
// job over becomes its owner here, with a log line. The refusal is the
// client's text. The caller holds the service part.
std::optional<std::string> check_job_owner(ServicePart& service, const ClientIdentity& client, std::string_view op,
                                           bool suspended, double now);

// Whether the machine object shows a job that waits for a hand: paused,
// at a tool change or at a program stop.
bool shows_suspended_job(const nlohmann::json& machine);

}  // namespace vemro::hub
