#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "protocol/command_station.hpp"

namespace vemro::link {
struct JobStarted;
}

// The commands of a link whose station is the link's plain one, as in a
// build without the probing station: the station's commands are refused
// in words, and a job starts with its spindle check and its confirmation.
namespace vemro::vue {

class PlainCommandStation final : public CommandStation {
 public:
  explicit PlainCommandStation(link::Station& station) : station_(&station) {}

  station::JobRecords& job_records() override { return station_->job_records(); }

  std::optional<CommandAnswer> handle_command(const MachineCommand& command, link::Link& link,
                                              PendingConfirmations& confirmations) override;
  // Refuses a resumed start, which needs the station's position checks.
  CommandAnswer start_job(const StartJobRequest& request, link::Link& link, PendingConfirmations& confirmations,
                          JobTiming timing, link::StartCheck checked) override;
  CommandAnswer plan_settings_write(link::Link& link, SettingValues settings, bool vendor) override;
  void after_command(const MachineCommand&, link::Link&) override {}
  void cancel_on_stop() override {}
  void on_machine_update(const LinkStatus&, link::Link&, StationClock) override {}
  bool busy() const override { return false; }
  void write_state(nlohmann::json&) const override {}

 private:
  link::Station* station_;
};

// The station of a link as the protocol uses it: `station` itself when it
// answers commands, else the plain behaviour over it, made in `plain`.
CommandStation& command_station(link::Station& station, std::optional<PlainCommandStation>& plain);

// Whether the command is one of the station's (settings_plan only with
// values or a text).
bool is_station_command(const MachineCommand& command);

// "{action}: not available in this build", in the language of the moment.
std::string not_available_text(std::string_view action);

// "this G-code starts the spindle: a frame or a dry run must never turn it
// on", in the language of the moment.
std::string spindle_in_frame_text();

struct TakenConfirmation;

// Starts the job on the link with its confirmation taken and its check
// (keep-out zones included) made against the machine as it stood; the
// driver refuses it if that has changed since. The driver's report with
// the job's journal number (`journal_job` when given), or the refusal's
// text.
std::expected<link::JobStarted, std::string> start_on_link(const StartJobRequest& request, link::Link& link,
                                                           const TakenConfirmation& taken, JobTiming timing,
                                                           link::StartCheck checked,
                                                           std::optional<std::uint64_t> journal_job = std::nullopt);

// Whether a line of the G-code text starts the spindle.
bool gcode_starts_spindle(std::string_view gcode);

}  // namespace vemro::vue
