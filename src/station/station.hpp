#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "link/station_operations.hpp"
#include "link/station_port.hpp"
#include "machine/settings_audit.hpp"
#include "probe/grid_session.hpp"
#include "probe/position_check_run.hpp"
#include "probe/probe_session.hpp"
#include "profiles/device_profile.hpp"
#include "protocol/command_station.hpp"
#include "records/job_records.hpp"
#include "station/settings_plans.hpp"

// One machine's station: everything beyond plain machine driving that a
// link keeps under its station mutex. Touch-block and tool-setter probing,
// the levelling grid, the position check, the controller's settings (read,
// checked, planned, written), the card's files, macros and saved positions,
// and the record of the running or interrupted job. It has no thread: it
// moves on client commands and on each state refresh (every 50 ms), and
// every link call it makes waits at most 5 s.
namespace vemro::station {

class Station final : public vue::CommandStation {
 public:
  explicit Station(const profiles::DeviceProfile& profile);

  // What a link is given to make its machine's station.
  static link::StationFactory factory();

  JobRecords& job_records() override { return records_; }

  std::optional<vue::CommandAnswer> handle_command(const vue::MachineCommand& command, link::Link& link,
                                                   vue::PendingConfirmations& confirmations) override;
  // A real job with its confirmation waiting, its check passed and, for a
  // resume, its position known: its record, numbered for the journal, is
  // queued in place of the interrupted job's files.
  void prepare_start(const vue::StartJobRequest& request, link::Link& link,
                     const vue::PendingConfirmations& confirmations, const link::StartCheck& checked) override;
  // A frame or a dry run that would turn the spindle, and a resume whose
  // position is lost, are refused and their confirmation dropped; a real
  // job's record is on disk in place of the interrupted one before the job
  // is handed to the link (refused when that one cannot be removed or this
  // one cannot be written; none for a job its check refuses), and
  // becomes the running record once the job starts. A prepared record
  // whose job does not start is replaced by the interrupted one again.
  vue::CommandAnswer start_job(const vue::StartJobRequest& request, link::Link& link,
                               vue::PendingConfirmations& confirmations, vue::JobTiming timing,
                               link::StartCheck checked) override;
  vue::CommandAnswer plan_settings_write(link::Link& link, vue::SettingValues settings, bool vendor) override;
  void after_command(const vue::MachineCommand& command, link::Link& link) override;
  void cancel_on_stop() override;
  void on_machine_update(const vue::LinkStatus& copy, link::Link& link, vue::StationClock clock) override;
  bool busy() const override;
  void write_state(nlohmann::json& state) const override;

  // None when a resumed job may start: the settings were read, and a
  // machine that homes was homed since the controller's last reset.
  std::optional<std::string> check_position_known(link::Link& link) const;

 private:
  class Commands;
  friend class Commands;

  void refresh_settings_findings(link::Link& link);
  void refresh_facts(link::Link& link);
  void apply_profile(const profiles::DeviceProfile& profile);
  void record_reason(std::string reason) { records_.record_reason(std::move(reason)); }
  // The record of a real job about to start.
  InterruptedJob record_of(const vue::StartJobRequest& request, link::Link& link) const;
  // Queues it in place of the interrupted job's files, numbering the job
  // in the journal.
  void queue_record(InterruptedJob& job);
  // Writes it (when prepare_start has not), numbering the job in the
  // journal; the refusal when the earlier record stays on disk.
  std::optional<std::string> prepare_record(InterruptedJob& job, bool queued, link::Link& link);
  // The probing runs react to one event, then say what they send next. A
  // run of every step goes on to its next step only when it already waited
  // for it before the batch of events: a step that ended in this batch has
  // just sent its last lines, and the machine must be read back standing
  // where they left it first.
  void feed_runs(const probe::RunEvent& event);
  struct WaitingRuns {
    bool probe = false;
    bool position = false;
  };
  WaitingRuns waiting_runs() const;
  void advance_runs(link::Link& link, WaitingRuns waiting);
  // A dropped run that left the controller in G91 owes a "G90".
  void drop_probe();
  void drop_position();
  bool relative_owed() const;

  // From the profile; replaced by update_profile.
  std::optional<machine::ProfileFacts> audit_facts_;
  std::optional<profiles::ToolSetter> tool_setter_;
  std::string machine_name_;
  bool negative_space_ = true;

  JobRecords records_;
  std::optional<InterruptedJob> prepared_;  // queued by prepare_start for the start that follows
  std::optional<probe::ProbeSession> probe_;
  std::optional<probe::GridSession> grid_;
  std::optional<probe::PositionCheck> position_;
  std::vector<machine::StationFinding> findings_;
  SettingsPlans plans_;
  std::optional<link::CardAndHomingFacts> facts_;

  std::uint64_t settings_revision_ = 0;
  std::uint64_t now_ms_ = 0;
  std::uint64_t utc_ms_ = 0;
  std::uint64_t ticks_ = 0;
  bool relative_ = false;        // "G90" owed after the next home or unlock
  bool settings_ready_ = false;  // "$$" answered once on this link
};

}  // namespace vemro::station
