#include "hub/call_waits.hpp"

#include <algorithm>
#include <array>

#include "json/value.hpp"

namespace vemro::service {

namespace {

// Answered once their real-time byte or their lines are queued, or without
// the controller at all: none waits behind lines the controller has not
// taken (for room in its buffer, an answer, a dwell); the pause or the
// cancel of a jog waits only for the jog to stop. The stop, the pause and
// the cancels must get through whatever else waits.
constexpr std::array<std::string_view, 12> kAnsweredAtOnce = {
    "emergency_stop", "pause",           "jog_cancel", "spindle_off", "abort_job", "probe_cancel",
    "grid_cancel",    "position_cancel", "override",   "jog_heartbeat", "trace",   "needs_confirmation"};

}  // namespace

http_server::Waits call_waits(std::string_view body) {
  using http_server::Waits;
  if (body.size() > kToldCallBody) return Waits::Machine;
  // Read as the call's route reads it, so that the command told is the one
  // that runs.
  const auto value = json::parse_value(body);
  if (!value || !value->is_object()) return Waits::Machine;
  const auto op = value->find("op");
  if (op == value->end() || !op->is_string()) return Waits::Machine;
  const bool at_once = std::ranges::find(kAnsweredAtOnce, op->get_ref<const std::string&>()) != kAnsweredAtOnce.end();
  return at_once ? Waits::Nothing : Waits::Machine;
}

}  // namespace vemro::service
