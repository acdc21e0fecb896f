#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "gcode/fault_explanation.hpp"
#include "protocol/link_status.hpp"

// Incidents: every alarm and error reply of the controller explained for
// the clients' fault panel, in the words that suit what the machine was
// doing when it came.
namespace vemro::vue {

// A link's record of what the machine was doing, kept across state copies.
// The dispatcher marks accepted commands in it; incidents_from_events reads
// and updates it. The caller holds the link's tracker mutex.
struct IncidentTracker {
  std::optional<std::uint64_t> last_motion_ms;  // the last jog or go-to, ms since the link opened
  std::uint64_t incidents = 0;                  // incidents made so far
  bool homing_requested = false;
  bool homing_seen = false;
  bool job_was_running = false;  // the previous copy showed a job
  bool alarm_explained = false;
  bool station_busy = false;  // a probing, levelling or position-check cycle runs
  std::uint8_t probe_contacts_expected = 0;
};

// The incidents made from the copy's events, in event order; `now_ms` is the
// link's clock.
std::vector<nlohmann::json> incidents_from_events(IncidentTracker& tracker, const LinkStatus& copy,
                                                  std::uint64_t now_ms);

// What the machine was doing when a fault came, first rule that holds: a
// job (`job`), probing (contacts expected, or a station cycle), homing, a
// jog (the controller jogs, or a jog or go-to command came less than 2 s
// before), else nothing in particular.
machine::FaultContext fault_context(const IncidentTracker& tracker, const LinkStatus& copy, bool job,
                                    std::uint64_t now_ms);

// The next incident: the explanation with its number ("id") and its actions
// as labelled rows.
nlohmann::json incident_json(IncidentTracker& tracker, const machine::FaultExplanation& explanation);

// {"kind", "code", "title", "cause", "steps", "actions" (names),
// "position_lost"}.
nlohmann::json fault_explanation_json(const machine::FaultExplanation& explanation);

// [{"action": name, "label": label in the language of the moment}, ...].
nlohmann::json action_rows(std::span<const machine::RecoveryAction> actions);

}  // namespace vemro::vue
