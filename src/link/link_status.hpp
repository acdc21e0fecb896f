#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gcode/axes.hpp"
#include "gcode/controller_kind.hpp"
#include "gcode/message_box.hpp"
#include "gcode/status_report.hpp"
#include "link/link_event.hpp"
#include "machine/commands_views.hpp"
#include "machine/job_tool_change.hpp"
#include "machine/notice.hpp"

namespace vemro::link {

using machine::Notice;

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

// The phase of the running job as clients see it.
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

// A copy of a link's state for one reader. `console` holds the notices
// pushed since the previous reader's copy and `events` the events not yet
// handed out; the other fields are the state at the last publication.
struct LinkStatus {
  // From the driver.
  std::optional<machine::Axes> machine_position;
  std::optional<machine::Axes> work_position;
  std::optional<machine::Axes> travel;
  std::optional<double> tool_reference;
  std::optional<double> tool_mounted;
  std::optional<double> tool_difference;
  std::optional<std::string> tool_correction;
  bool tool_measuring = false;
  machine::KeepOutStatus keep_out;  // refreshed at most every 250 ms
  std::optional<machine::ToolChangeNotice> tool_change;
  std::optional<RemoteJob> remote_job;
  std::vector<std::pair<std::uint32_t, double>> tool_table;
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
  // A STOP on its way to a board that reads it in turn: what to expect.
  std::optional<std::string> stop_on_its_way;
  bool tool_changer = false;
  std::uint8_t vacuum = 2;       // 0 off, 1 on, 2 none configured
  std::uint8_t axis_homing = 2;  // one axis at a time: 0 no, 1 yes, 2 unknown
  machine::ControllerKind firmware = machine::ControllerKind::Grbl;
  std::uint8_t wcs = 0;  // 0 = G54 ... 5 = G59

  // The link's own.
  std::string target;
  bool virtual_machine = false;
  std::optional<std::string> error;          // the transport failure that ended the session
  std::optional<std::string> job_file;       // present while a job runs
  std::optional<std::uint64_t> journal_job;  // the running job's identifier in the journal
  JobState job_state;
  std::uint64_t acked = 0;
  std::uint64_t total = 0;
  double elapsed_s = 0;
  std::uint32_t line = 0;  // source line of the last acknowledged job line
  std::optional<AlarmState> alarm;
  bool continuous_jog = false;
  bool continuous_jog_supported = false;
  LinkState link = LinkState::Connecting;

  // Handed out once.
  std::vector<Notice> console;
  std::vector<LinkEvent> events;
};

// The published state with its notice and event rings, as the session
// thread writes it under the status mutex.
class StatusBoard {
 public:
  static constexpr std::size_t kNoticeCapacity = 2000;
  static constexpr std::size_t kEventCapacity = 1000;

  // The published fields (console and events stay empty here).
  LinkStatus& state() { return state_; }
  const LinkStatus& state() const { return state_; }

  void push_notice(Notice notice);
  void push_event(LinkEvent event);

  // A copy for one reader, with the notices pushed since the previous copy
  // (at most the ring) and every event, which the board then forgets.
  LinkStatus take_copy();

  std::uint64_t notices_pushed() const { return notices_pushed_; }

 private:
  LinkStatus state_;
  std::deque<Notice> notices_;
  std::deque<LinkEvent> events_;
  std::uint64_t notices_pushed_ = 0;
  std::uint64_t notices_read_ = 0;
};

}  // namespace vemro::link
