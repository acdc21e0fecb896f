#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "hub/connection_attempt.hpp"
#include "hub/hub_options.hpp"
#include "hub/state_files.hpp"
#include "profiles/device_profile.hpp"

namespace vemro::hub {
class HubState;
}

// The main thread's loop, one turn every 50 ms for the life of the
// process, and one at once when a command's answer waits for the state it
// began (see StateFreshness). It is the only place that opens a machine
// link, and the only writer of what the request threads leave pending for
// it: a pairing code to save and a profile to apply. Each turn it turns the
// open link's state into what clients poll, notices a lost link, retries a
// failed connection every 5 s, and prints the hub's log lines.
namespace vemro::supervision {

using LogSink = std::function<void(std::string_view)>;
using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::milliseconds kTurn{50};
inline constexpr std::chrono::seconds kRetry{5};

class MachineLoop {
 public:
  // Shows the profile in the hub state; the first turn tries to connect.
  MachineLoop(hub::HubState& state, hub::MachineTarget target, profiles::DeviceProfile profile,
              state_files::Folders folders, LogSink log, MachineAccess access = MachineAccess::real());
  MachineLoop(const MachineLoop&) = delete;
  MachineLoop& operator=(const MachineLoop&) = delete;

  // One turn at `now` (the loop's clock).
  void turn(Clock::time_point now);
  // Shuts an open link down and empties the link slot.
  void finish();

  const profiles::DeviceProfile& profile() const { return profile_; }

 private:
  void save_pending_code();
  // Keeps the profile pending while a job runs.
  void apply_pending_profile(Clock::time_point now);
  void watch_link(const std::shared_ptr<link::Link>& link, Clock::time_point now);
  void connect(Clock::time_point now);

  hub::HubState& state_;
  const hub::MachineTarget target_;
  const state_files::Folders folders_;
  const LogSink log_;
  const MachineAccess access_;
  const std::optional<std::filesystem::path> data_folder_;

  profiles::DeviceProfile profile_;
  LeftFree left_free_;
  std::optional<std::string> last_error_;
  Clock::time_point next_attempt_;
  // The last link was lost, not closed by the hub: the next one may find
  // a board that restarted (ConnectChoice::port_found_again).
  bool link_lost_ = false;
  bool first_turn_ = true;
};

// The loop until `stop` is set (start-up passes a flag nothing sets).
void run_loop(hub::HubState& state, const hub::MachineTarget& target, profiles::DeviceProfile profile,
              const state_files::Folders& folders, const std::atomic<bool>& stop, const LogSink& log);

}  // namespace vemro::supervision
