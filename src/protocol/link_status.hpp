#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "machine/axes.hpp"
#include "machine/commands_views.hpp"
#include "machine/controller_kind.hpp"
#include "machine/job_tool_change.hpp"
#include "machine/machine_event.hpp"
#include "machine/message_box.hpp"
#include "machine/notice.hpp"
#include "machine/settings_audit.hpp"
#include "machine/status_report.hpp"

// What the state and event writers read of a machine link: a copy of the
// status that the link's session publishes, with the console lines and
// events that appeared since the previous copy. The records follow the
// link's own, field for field, so that the writers can take the link's
// copy as it is once the link publishes one.
namespace vemro::vue {

enum class LinkState : std::uint8_t { Connecting = 0, Connected = 1, Closing = 2, Disconnected = 3 };

// A job run from a file on the controller.
struct RemoteJob {
  std::optional<double> time_left_s;
  std::string file;
  bool started = false;
  bool operator==(const RemoteJob&) const = default;
};

// A job printed from the board's own card.
struct CardJob {
  std::string file;
  double percent = 0;
  bool operator==(const CardJob&) const = default;
};

// The phase of the running job.
struct JobState {
  enum Kind : std::uint8_t { ToolChange, Running, Pausing, Paused, Restarting, ProgramStop, Stopping };
  Kind kind = Running;
  std::optional<std::uint32_t> tool;  // ToolChange: the tool, when the job names it
  bool optional_stop = false;         // ProgramStop: an optional stop (M1)
  bool operator==(const JobState&) const = default;
};

struct AlarmState {
  std::string text;
  std::uint8_t code = 0;
  bool operator==(const AlarmState&) const = default;
};

// The events of a link: the driver's, and the link's own.
namespace link_event {

struct Opened {
  std::string target;
  bool operator==(const Opened&) const = default;
};
struct Machine {
  machine::MachineEvent event;
  bool operator==(const Machine&) const = default;
};
struct JogHeartbeatLost {
  bool operator==(const JogHeartbeatLost&) const = default;
};
struct LinkLost {
  std::string text;
  bool operator==(const LinkLost&) const = default;
};
struct Closed {
  bool operator==(const Closed&) const = default;
};
struct JournalError {
  std::string text;
  bool operator==(const JournalError&) const = default;
};
struct SettingsChecked {
  std::vector<machine::StationFinding> findings;
  bool operator==(const SettingsChecked&) const = default;
};
struct SettingsArchived {
  std::string path;
  bool operator==(const SettingsArchived&) const = default;
};
struct SettingsBackupFailed {
  std::string text;
  bool operator==(const SettingsBackupFailed&) const = default;
};

}  // namespace link_event

using LinkEvent = std::variant<link_event::Opened, link_event::Machine, link_event::JogHeartbeatLost,
                               link_event::LinkLost, link_event::Closed, link_event::JournalError,
                               link_event::SettingsChecked, link_event::SettingsArchived,
                               link_event::SettingsBackupFailed>;

// A copy of a link's status. A default one is the status of a link that has
// heard nothing yet.
struct LinkStatus {
  // From the driver.
  std::optional<machine::Axes> machine_position;
  std::optional<machine::Axes> work_position;
  std::optional<machine::Axes> travel;  // $130..$132
  std::optional<double> tool_reference;
  std::optional<double> tool_mounted;
  std::optional<double> tool_difference;
  std::optional<std::string> tool_correction;
  bool tool_measuring = false;
  machine::KeepOutStatus keep_out;
  std::optional<machine::ToolChangeNotice> tool_change;
  std::optional<RemoteJob> remote_job;
  std::vector<std::pair<std::uint32_t, double>> tool_table;  // by tool number: Z
  std::optional<std::string> version;
  std::optional<CardJob> sd_job;
  std::optional<machine::MessageBox> message_box;
  std::optional<machine::Overrides> overrides;
  std::optional<std::uint32_t> tool;
  machine::Pins pins;
  double feed = 0;
  double spindle_speed = 0;  // rpm
  machine::GrblState grbl_state;
  bool flood = false;
  bool mist = false;
  std::uint8_t spindle = 0;  // 0 off, 1 clockwise, 2 counter-clockwise
  bool homed = false;
  bool silent = false;
  bool tool_changer = false;
  std::uint8_t vacuum = 2;       // 0 off, 1 on, 2 none configured
  std::uint8_t axis_homing = 2;  // one axis at a time: 0 no, 1 yes, 2 unknown
  machine::ControllerKind firmware = machine::ControllerKind::Grbl;
  std::uint8_t wcs = 0;  // 0 = G54 ... 5 = G59

  // The link's own.
  std::string target;
  bool virtual_machine = false;
  std::optional<std::string> error;     // the failure that ended the session
  std::optional<std::string> job_file;  // present while a job runs
  JobState job_state;
  std::uint64_t acked = 0;
  std::uint64_t total = 0;
  double elapsed_s = 0;
  std::uint32_t line = 0;  // source line of the last acknowledged job line
  std::optional<AlarmState> alarm;
  bool continuous_jog = false;
  bool continuous_jog_supported = false;
  LinkState link = LinkState::Connecting;

  // Since the previous copy.
  std::vector<machine::Notice> console;
  std::vector<LinkEvent> events;
};

}  // namespace vemro::vue
