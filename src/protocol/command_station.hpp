#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "link/client_operations.hpp"
#include "link/station_port.hpp"
#include "protocol/link_status.hpp"
#include "protocol/machine_command.hpp"
#include "usage/journal_entry.hpp"

namespace vemro::link {
class Link;
}

// The station as the client protocol reaches it: the machine's probing,
// levelling, settings and job records, which live above the protocol and
// are held by the link under its station mutex. The link knows only its
// own part (link::Station); a station that also answers commands derives
// from CommandStation, which the dispatcher looks for.
namespace vemro::vue {

class PendingConfirmations;

// What a client is answered: a JSON value, or a text in the language of
// the moment.
using CommandAnswer = std::expected<nlohmann::json, std::string>;

// The station's two clocks at a state refresh: milliseconds on the link's
// clock (never going back) and UTC milliseconds since 1970.
struct StationClock {
  std::uint64_t now_ms = 0;
  std::uint64_t utc_ms = 0;
};

// What the journal keeps of a job being started: its estimated time
// (divided by a simulated machine's speed) and its tools.
struct JobTiming {
  std::optional<double> estimate_s;
  std::vector<usage::JobTool> tools;
  bool operator==(const JobTiming&) const = default;
};

// Every method is called with the link's station mutex held, the
// confirmations mutex only where `confirmations` is passed.
class CommandStation : public link::Station {
 public:
  // The answer to one of the station's commands; none for a command that
  // is not the station's (the dispatcher then runs it), settings_plan from
  // a backup included.
  virtual std::optional<CommandAnswer> handle_command(const MachineCommand& command, link::Link& link,
                                                      PendingConfirmations& confirmations) = 0;

  // A job's start, once its check is done and before start_job: queues
  // what must be on the disk before the job may go (a real job's record in
  // place of the interrupted job's), which the caller then writes with the
  // station let go; start_job finds it written. A start that start_job
  // would refuse before the job goes to the link, or that its check
  // (`checked`) refuses, queues nothing.
  virtual void prepare_start(const StartJobRequest&, link::Link&, const PendingConfirmations&,
                             const link::StartCheck& /*checked*/) {}

  // Starts a job: checks what the station asks of it, takes its
  // confirmation from `confirmations` and starts it on the link with the
  // load and dry run done before the station was taken (`checked`);
  // answers the start check.
  virtual CommandAnswer start_job(const StartJobRequest& request, link::Link& link, PendingConfirmations& confirmations,
                                  JobTiming timing, link::StartCheck checked) = 0;

  // The settings write plan of values read from a backup.
  virtual CommandAnswer plan_settings_write(link::Link& link, SettingValues settings, bool vendor) = 0;

  // After a command that succeeded, the station's own included; a large
  // text that the command carried (a G-code) may have been handed on.
  virtual void after_command(const MachineCommand& command, link::Link& link) = 0;

  // An emergency stop was asked: the probing cycles end and a running job
  // records it as its stop reason.
  virtual void cancel_on_stop() = 0;

  // One state refresh, with the status copy it is built from.
  virtual void on_machine_update(const LinkStatus& copy, link::Link& link, StationClock clock) = 0;

  // A probing, levelling or position-check cycle runs.
  virtual bool busy() const = 0;

  // Adds the station's keys to the machine's state object.
  virtual void write_state(nlohmann::json& state) const = 0;
};

}  // namespace vemro::vue
