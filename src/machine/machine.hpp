#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gcode/axes.hpp"
#include "machine/board_file_tools.hpp"
#include "machine/bridge.hpp"
#include "machine/command_error.hpp"
#include "machine/commands_accessories.hpp"
#include "machine/commands_moves.hpp"
#include "machine/commands_screen.hpp"
#include "machine/commands_views.hpp"
#include "machine/confirm.hpp"
#include "gcode/controller_kind.hpp"
#include "machine/controller_settings.hpp"
#include "gcode/extensions.hpp"
#include "machine/go_to.hpp"
#include "checks/job_check_request.hpp"
#include "machine/job_control.hpp"
#include "machine/job_tool_change.hpp"
#include "machine/machine_event.hpp"
#include "machine/machine_options.hpp"
#include "checks/machine_snapshot.hpp"
#include "gcode/message_box.hpp"
#include "gcode/modal_state.hpp"
#include "machine/notice.hpp"
#include "gcode/offsets.hpp"
#include "machine/position_context.hpp"
#include "checks/preflight_report.hpp"
#include "machine/receive_path.hpp"
#include "gcode/status_report.hpp"
#include "machine/telnet.hpp"

namespace vemro::machine {

// What a line that the driver sends is for; it decides what the answer to
// the line does and whether the line is echoed.
enum class LineKind : std::uint8_t {
  JobLine = 0,
  Command = 1,  // a user command or an accessory line
  Query = 2,
  Marker = 3,  // a "G4 P0" that tells when the machine has stopped moving
  PauseAction = 4,
  BoardFileStart = 5,
};

// A line waiting to be sent.
struct PendingCommand {
  std::string text;
  LineKind kind = LineKind::Command;
  std::optional<JobMarker> marker;  // Marker lines
  bool operator==(const PendingCommand&) const = default;
};

// A line sent and not yet answered by "ok" or "error:".
struct InFlightLine {
  std::string text;
  LineKind kind = LineKind::Command;
  bool is_job = false;
  std::uint32_t source_line = 0;  // 1-based program line of a job line
  std::size_t bytes = 0;          // room taken in the controller: length + line feed
  std::optional<JobMarker> marker;  // Marker lines
  // A homing line during which an alarm came: the homing has failed, and
  // the "ok" that follows only retires the line.
  bool homing_failed = false;
  bool operator==(const InFlightLine&) const = default;
};

// The Z probing cycle: its first move is sent by the probing command, the
// rest follows from the controller's probe results.
struct ProbeRequest {
  std::optional<double> slow_feed;  // mm/min; present for a two-pass cycle
  double travel = 0;                // mm
  double feed = 0;                  // mm/min
  double backoff = 0;               // mm, the retract before the second pass
  double thickness = 0;             // mm, the Z given to the work zero
  double retract = 0;               // mm, the final retract
  std::uint8_t zero_work_system = 255;  // 0..5 for G54..G59; 255 measures only
  bool operator==(const ProbeRequest&) const = default;
};

struct ProbeCycle {
  ProbeRequest request;
  bool second_pass_done = false;
};

// Tool length measurement against the fixed tool setter.
struct ToolSetterState {
  std::optional<double> reference_contact_z;  // machine Z of the reference tool
  std::optional<double> tool_contact_z;       // machine Z of the last tool measured
  std::optional<double> tool_offset;          // last tool relative to the reference
  std::optional<std::string> last_line;       // last compensation line sent
  std::uint64_t tool_generation = 0;
  std::uint64_t reference_count = 0;  // tool_generation when the reference was taken
  double base_offset = 0;             // tool length offset in force at the reference
  std::uint64_t work_zero_count = 0;
  std::uint64_t tool_measure_count = 0;
  std::optional<std::uint32_t> table_tool;  // measuring for the tool table
  std::optional<double> tlo_to_restore;     // after a controller reset
  bool restore_g90 = false;
  // The measurement sequence: lines still to send, one probing move at a time.
  std::deque<std::string> sequence;
  bool sequence_active = false;
  bool awaiting_probe = false;
  bool relative_mode = false;
};

// The driver's whole state for one open link to a controller. It speaks
// GRBL 1.1 and does no input or output: its owner (the link's session
// thread) feeds it the bytes it read and the time, ticks it, runs commands
// on it and writes what flush_output gives. One thread owns it; it holds no
// lock.
//
// The owner's turn: run the operations asked for; flush_output and write
// the bytes; read and feed_bytes; tick; take the events and read the new
// notices. on_link_open comes once, before the first turn.
class Machine {
 public:
  explicit Machine(MachineOptions options, BridgeFactory make_bridge = {});
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // ---- The owner's turn ----

  // Replaces the options; a change of firmware family replaces the
  // translator. Queues, job and state stay.
  void set_options(MachineOptions options);
  void on_link_open(std::uint64_t now_ms);
  // The bytes to write to the link now.
  std::string flush_output();
  // Bytes read from the link.
  void feed_bytes(std::string_view bytes, std::uint64_t now_ms);
  // Periodic work: status polling, start-up queries, reset and silence watches.
  void tick(std::uint64_t now_ms);

  std::vector<MachineEvent> take_events();
  const NoticeRing& notices() const { return notices_; }
  void notice(std::uint8_t level, std::string text);

  // ---- Shared operations ----

  // One received line, trimmed and not empty.
  void dispatch_reply(std::string_view line);
  // "$I", "$$", "$#" and "$G", each unless already waiting.
  void queue_startup_queries();
  // Resumes communication after a controller reset.
  void recover_after_reset();
  // Pushes a line at the back of the queue of commands.
  void queue_line(std::string text, LineKind kind);
  // Moves what may go now from the queues into the outgoing bytes.
  void pump();
  // Resets the controller with `byte` (0x18, or 0x19 for Marlin): drops
  // everything unsent and unanswered, and mutes replies until it greets.
  void soft_reset(std::uint8_t byte);
  MachineSnapshot snapshot() const;

  // ---- Commands ----

  // Writes settings, then reads them all again.
  std::expected<void, CommandError> write_settings(std::span<const SettingWrite> writes);

  // Stops a jog at once; drops the jog lines not sent yet.
  void cancel_jog();

  // A console line, sent as typed. "!" and "?" go at once as real-time
  // bytes; a line that would start the spindle, resume ("~"), erase
  // controller data, run a card file or store a spindle start in the
  // startup lines is refused with ConfirmationRequired.
  std::expected<void, CommandError> send_command(std::string_view line);
  // The same line with the confirmation that it asked for.
  std::expected<void, CommandError> send_command_confirmed(std::string_view line, std::uint64_t token,
                                                           ConfirmAction presented);
  // A relative jog; accepted while the machine jogs already.
  std::expected<void, CommandError> jog_step(const JogStep& step);
  // A jog towards the end of the travel on one axis (0..2), which the client
  // ends with cancel_jog when the key is released.
  std::expected<void, CommandError> jog_continuous(unsigned axis, bool positive, double feed);
  // "$H", or one axis (0..2) when the controller can home it alone.
  std::expected<void, CommandError> home(std::optional<unsigned> axis);
  // "$X", after a reset when the controller asked for one.
  std::expected<void, CommandError> reset_and_unlock();
  // Resets the controller; a loaded job ends as interrupted.
  void reset_controller();
  // Makes the current position the given work coordinates, then reads the
  // offsets back.
  std::expected<void, CommandError> set_work_zero(const WorkZeroRequest& request);
  // The same with 0 for each flagged axis.
  std::expected<void, CommandError> set_work_zero_axes(bool x, bool y, bool z, std::uint8_t system);
  // Starts the Z probing cycle with its first probing move.
  std::expected<void, CommandError> probe_z(const ProbeRequest& request);
  // Plans the moves to a position and queues them; gives the plan.
  std::expected<go_to::GoToPlan, CommandError> go_to_position(const go_to::GoToTarget& target,
                                                               bool machine_coordinates, double feed,
                                                               double z_feed);

  // Starts the spindle at `speed` rpm, direction 1 clockwise or 2 counter-
  // clockwise.
  std::expected<void, CommandError> spindle_on(double speed, std::uint8_t direction, std::uint64_t token,
                                               ConfirmAction presented);
  // "M5" and "M9"; also while the machine is held.
  std::expected<void, CommandError> spindle_coolant_off();
  // Toggles flood (0) or mist (1) at once.
  std::expected<void, CommandError> push_accessory_toggle(std::uint8_t accessory);
  std::expected<void, CommandError> vacuum(bool on);
  void push_override(OverrideStep step);
  // Writes one tool's length offset into the controller's tool table.
  std::expected<void, CommandError> set_tool_table_entry(std::uint32_t tool, double z);
  // Runs a file of the controller's card.
  std::expected<void, CommandError> run_sd_file(std::string_view name, std::uint64_t token,
                                                ConfirmAction presented);
  // Erases controller data, then reads settings and parameters back.
  std::expected<void, CommandError> erase_controller_data(EraseKind kind, std::uint64_t token,
                                                          ConfirmAction presented);
  // Answers the controller's message box numbered `seq`.
  std::expected<void, CommandError> answer_message_box(std::uint64_t seq, bool cancel);
  std::expected<void, CommandError> request_parameters();
  std::expected<void, CommandError> request_settings();
  // Replaces the project's keep-out zones (work coordinates); zones that do
  // not normalise are dropped. They are on only with a usable tool diameter.
  // Gives whether they are on.
  bool set_project_zones(std::span<const profiles::KeepOutZone> zones, bool on, double tool_diameter);

  // ---- Jobs ----

  // Loads a job, checks it by a dry run and starts it. The confirmation is
  // used up only when the job starts.
  std::expected<JobStartReport, CommandError> start_job(std::string_view text, std::uint64_t token,
                                                        ConfirmAction presented,
                                                        const preflight::JobCheckRequest& request);
  // The most lines, or bytes of kept text, a job may have. Tests lower it
  // rather than build jobs of 4 GiB.
  void set_job_size_limit(std::uint64_t limit) { job_size_limit_ = limit; }
  // Always accepted; what it does depends on the job's phase.
  void pause_job(PauseMode mode);
  std::expected<void, CommandError> resume_job(std::uint64_t token, ConfirmAction presented);
  // Controlled stop: feed hold, then a controller reset once the machine
  // stands still (or after options().pause_finish_ms).
  void stop_job();
  // Ends a parked job at once; stops any other.
  void abort_job();
  // Resets the controller at once; a running job ends as interrupted.
  void emergency_stop();
  void end_job(bool completed);
  // Asks the controller for the files of its card.
  std::expected<void, CommandError> list_sd_files();
  // Hands the job to a board that runs files itself: the file frame goes
  // out at once and the board runs it.
  void upload_job_file(std::string_view text);
  // The translators' file tools, for boards that run jobs as files.
  void set_board_file_tools(BoardFileTools tools) { board_file_tools_ = std::move(tools); }

  // ---- Tool changes ----

  // What to tell the operator while the job waits at a tool change.
  std::optional<ToolChangeNotice> tool_change_notice() const;
  // Runs the measurement lines on the tool setter: the reference tool, or a
  // new tool measured against it.
  std::expected<void, CommandError> measure_tool_length(std::span<const std::string> lines, bool new_tool);
  // The same, writing the tool's length into the controller's tool table.
  std::expected<void, CommandError> measure_tool_for_table(std::span<const std::string> lines,
                                                           std::uint32_t tool);

  // ---- Confirmations ----

  ConfirmationPrompt ask_confirmation(ConfirmAction action);
  // Uses up a token (see confirm::take); a refusal leaves a warning notice.
  std::expected<void, CommandError> consume_confirmation(std::uint64_t token, ConfirmAction presented,
                                                         ConfirmAction expected);

  // ---- No-go zones ----

  // Where accepted manual lines leave the tool: its machine position and
  // modal state, each unknown when it cannot be told.
  struct ZoneCheckEnd {
    std::optional<Axes> position;
    std::optional<gcode::ModalState> modal;
  };
  // The no-go check of one console, jog or probe line; an accepted line
  // becomes the start of the next check.
  std::expected<void, std::string> check_line_for_zones(std::string_view line);
  // The same over several lines, each from where the previous one leaves
  // the tool; stores nothing.
  std::expected<ZoneCheckEnd, std::string> check_lines_for_zones(std::span<const std::string> lines) const;
  // The refusal of those lines, none when no zone exists at all.
  std::optional<std::string> lines_zone_refusal(std::span<const std::string> lines) const;

  // ---- Views ----

  // Where the tool is, the work offset, the travel and the homing state, for
  // position checks and go-to moves.
  PositionContext position_context() const;
  SingleAxisHoming single_axis_homing() const;
  // 0..5 for G54..G59 from the reported modal state; 0 when none.
  std::uint8_t work_system_index() const;
  KeepOutStatus keep_out_status() const;
  // Zones that are on, machine and project together.
  std::uint64_t enabled_zone_count() const;
  // 0 off, 1 on, 2 no vacuum command; a vacuum on a coolant output reads
  // that output in the last report.
  std::uint8_t vacuum_state() const;
  VacuumChannel vacuum_channel() const;
  // The speed in rpm that a controller S value stands for.
  double spindle_rpm_from_s(double s) const;
  // The notices numbered `seen` or more, and how many were ever queued.
  std::pair<std::vector<Notice>, std::uint64_t> notices_since(std::uint64_t seen) const {
    return {notices_.since(seen), notices_.emitted()};
  }
  // The controller's tool table, in tool order.
  std::vector<std::pair<std::uint32_t, double>> tool_table() const;
  // The dry run of a whole text against the machine as it stands, with no
  // modal state and no tool position.
  preflight::PreflightReport preflight_text(std::string_view text,
                                            const preflight::JobCheckRequest& options) const;

  const MachineOptions& options() const { return options_; }
  const StatusReport& status() const { return status_; }
  const WorkOffsets& offsets() const { return offsets_; }
  const GrblSettings& settings() const { return settings_; }
  const std::map<std::uint32_t, SettingDescription>& setting_descriptions() const {
    return setting_descriptions_;
  }
  const std::optional<gcode::ModalState>& reported_modal() const { return reported_modal_; }
  const std::optional<gcode::ModalState>& expected_modal() const { return expected_modal_; }
  // The effective modal state: expected when present, else reported.
  std::optional<gcode::ModalState> modal_state() const;
  const std::optional<std::string>& version() const { return version_; }
  ControllerKind controller_kind() const { return controller_kind_; }
  const ExtensionFlags& capabilities() const { return capabilities_; }
  const std::vector<CardFile>& sd_files() const { return sd_files_; }
  const std::optional<MessageBox>& message_box() const { return message_box_; }
  const std::optional<Axes>& expected_position() const { return expected_position_; }
  std::uint64_t rx_capacity() const { return rx_capacity_; }
  // The planner size: the larger of the reported and the seen sizes.
  std::optional<std::uint32_t> planner_blocks() const;
  bool homed() const { return homed_; }
  // An alarm lost the machine position and no homing has followed.
  bool position_lost() const { return position_lost_; }
  const std::array<bool, 3>& axis_homed() const { return axis_homed_; }
  const std::array<bool, 3>& work_zero_set() const { return work_zero_set_; }
  bool silent() const { return silent_; }
  bool reset_to_continue() const { return reset_to_continue_; }
  bool in_alarm() const { return in_alarm_; }
  bool controller_inches() const { return controller_inches_; }
  bool offsets_changed() const { return offsets_changed_; }
  // A controller reset is under way: nothing is sent until it greets.
  bool restarting() const { return reset_at_.has_value(); }
  const std::deque<InFlightLine>& in_flight() const { return in_flight_; }
  const std::deque<PendingCommand>& pending() const { return pending_; }
  const std::optional<ProbeCycle>& probe_cycle() const { return probe_cycle_; }
  const ToolSetterState& tool_setter() const { return tool_setter_; }
  const std::optional<Job>& job() const { return job_; }
  const std::optional<std::uint32_t>& tool_in_spindle() const { return tool_in_spindle_; }
  const Confirmations& confirmations() const { return confirmations_; }
  std::uint64_t clock() const { return clock_; }
  std::uint64_t lines_received() const { return lines_received_; }
  std::uint64_t lines_at_last_report() const { return lines_at_last_report_; }
  std::uint64_t lines_at_last_ack() const { return lines_at_last_ack_; }
  std::uint64_t instance_number() const { return instance_number_; }
  bool has_bridge() const { return bridge_ != nullptr; }

 private:
  // Receive path.
  void split_and_dispatch(std::string_view bytes);
  void take_bridge_replies();

  // Sending.
  bool fits(std::size_t length) const;
  void send_line(std::string text, LineKind kind, bool is_job, std::uint32_t source_line,
                 std::optional<JobMarker> marker = std::nullopt);
  // A line whose bytes the controller would take as real-time commands is
  // never sent. True when `text` may go (comments holding such bytes are
  // removed from it); false after a warning.
  bool make_sendable(std::string& text, bool is_job, std::uint32_t source_line);

  // Dispatcher branches.
  void on_status_report(std::string_view line);
  void on_ok();
  void on_error(std::string_view line);
  void on_alarm(std::string_view line);
  void on_greeting(std::string_view line);
  void on_setting_line(std::string_view line);
  void on_bracket_line(std::string_view line);
  void on_bracket_text(std::string_view text);
  void on_controller_message(std::string_view text);
  void on_board_job_end(std::string_view rest);
  void parse_message_box(std::string_view text);
  bool handle_extension_line(std::string_view text);
  void on_probe_result(const ProbeResult& probe);
  void apply_tool_setter_contact(double contact_z);
  void continue_probe_cycle(const ProbeResult& probe);
  // A homing line is in flight and no alarm has ended it.
  bool homing_in_flight() const;
  void echo(std::string_view line);
  void echo_if_verbose(std::string_view line);
  double unit_factor() const;
  void forget_unknown_work_position(std::string_view report);
  std::optional<Axes> offset_from_parameters() const;

  // Tool length measurement sequence.
  void feed_tool_sequence();
  void interrupt_tool_sequence();

  // A controller that restarts (reset by us or on its own) answers nothing
  // sent before and must get nothing that waited: both queues are emptied,
  // the probing cycle and the tool measurement end.
  void drop_lines_for_restart();

  // Vacuum switched by coolant lines is unknown after a reset or an alarm.
  void forget_vacuum_after_coolant_stop();

  // State gates of commands, in the order a command applies them.
  std::expected<void, CommandError> gate_restart() const;
  std::expected<void, CommandError> gate_job() const;
  std::expected<void, CommandError> gate_idle(std::initializer_list<GrblState::Kind> allowed) const;

  // The running job, as the dispatcher, the tick and the pump see it.
  bool job_loaded() const;
  bool job_paused() const;
  bool job_has_board_file() const;
  void job_after_report();
  // The "ok" of a job line, a marker or the start of a board file.
  void job_line_answered(const InFlightLine& line);
  // A board reported the end of the file it ran.
  void job_board_file_ended(bool completed);
  bool pump_job_line();
  void job_timers();

  // Job phases.
  void queue_marker(JobMarker marker);
  void on_marker_done(const JobMarker& marker);
  void finish_job();
  void park_when_still();
  void parked_when_idle();
  void holds_seen_in_report();
  void reset_for_stop();
  void continue_job();
  std::vector<std::string> resume_lines(const ParkRecord& park) const;
  std::optional<std::string> resume_zone_refusal(const ParkRecord& park) const;

  // Tool length measurement: the checks both measurements share, and the
  // start of the sequence.
  std::expected<void, CommandError> check_measurement_lines(std::span<const std::string> lines) const;
  void start_tool_sequence(std::span<const std::string> lines);

  // One line of the no-go check, from `end`; moves `end` on when it passes.
  std::expected<void, std::string> check_zone_line(std::string_view line, std::size_t enabled,
                                                   ZoneCheckEnd& end) const;
  // Where the no-go check of manual lines starts.
  ZoneCheckEnd zone_check_start() const;
  bool has_any_zone() const;

  // Commands.
  // The reset byte of the controller: 0x19 on Marlin, else 0x18.
  std::uint8_t reset_byte() const;
  // Marks the work zeros a sent line sets, and forgets tool measurements
  // made against a work zero that it moves.
  void note_work_zero(std::string_view line);
  // A console M6 on a controller that changes tools itself.
  void note_console_tool_change(std::string_view line);
  // The erase line and the reads that follow it.
  void queue_erase(EraseKind kind);
  // A query line, unless the controller restarts or a job runs.
  std::expected<void, CommandError> gated_query(std::string_view line);

  MachineOptions options_;
  BridgeFactory make_bridge_;
  std::unique_ptr<Bridge> bridge_;

  // Controller view.
  StatusReport status_;
  WorkOffsets offsets_;
  std::optional<gcode::ModalState> reported_modal_;
  std::optional<gcode::ModalState> expected_modal_;
  GrblSettings settings_;
  std::map<std::uint32_t, SettingDescription> setting_descriptions_;
  std::optional<std::string> version_;
  ControllerKind controller_kind_ = ControllerKind::Grbl;
  ExtensionFlags capabilities_;
  std::vector<CardFile> sd_files_;
  std::optional<MessageBox> message_box_;
  std::optional<Axes> expected_position_;

  // Capacities.
  std::uint64_t rx_capacity_ = 127;
  std::optional<std::uint32_t> planner_blocks_reported_;
  std::optional<std::uint32_t> planner_blocks_seen_;

  // Homing and zero flags.
  bool homed_ = false;
  bool position_lost_ = false;
  std::array<bool, 3> axis_homed_{};
  std::array<bool, 3> work_zero_set_{};

  // State flags.
  bool silent_ = false;
  bool reset_to_continue_ = false;
  bool in_alarm_ = false;
  bool stop_spindle_after_reset_ = false;
  bool stop_accessories_after_reset_ = false;
  bool controller_inches_ = false;
  bool offsets_changed_ = false;
  std::uint8_t vacuum_state_ = 2;  // 0 off, 1 on, 2 not known

  // Timers, in milliseconds since the link opened.
  std::optional<std::uint64_t> opened_at_;
  std::optional<std::uint64_t> last_query_at_;
  std::optional<std::uint64_t> last_report_at_;
  std::optional<std::uint64_t> startup_queries_at_;
  std::optional<std::uint64_t> reset_at_;
  // The silence watch's view of homing: a homing line was in flight at the
  // last tick, and when the last homing ended.
  bool homing_watched_ = false;
  std::optional<std::uint64_t> homing_ended_at_;
  std::uint64_t clock_ = 0;

  // Counters.
  std::uint64_t lines_received_ = 0;
  std::uint64_t lines_at_last_report_ = 0;
  std::uint64_t lines_at_last_ack_ = 0;

  // Byte and line queues.
  TelnetFilter telnet_;
  LineSplitter splitter_;
  std::string received_;  // scratch for the bytes that survive the Telnet filter
  std::string output_;
  std::deque<InFlightLine> in_flight_;
  std::deque<PendingCommand> pending_;
  NoticeRing notices_;
  std::vector<MachineEvent> events_;
  std::vector<std::string> after_reset_lines_;

  // Probing and tool setter.
  std::optional<ProbeCycle> probe_cycle_;
  ToolSetterState tool_setter_;

  // Project keep-out zones, set by clients (work coordinates).
  std::vector<profiles::KeepOutZone> project_zones_;
  bool project_zones_enabled_ = false;
  double tool_diameter_ = 0;

  std::uint64_t instance_number_ = 0;

  // Jobs and confirmations.
  std::optional<Job> job_;
  std::uint64_t job_size_limit_ = JobProgram::kTableLimit;
  std::optional<std::uint32_t> tool_in_spindle_;
  Confirmations confirmations_;
  BoardFileTools board_file_tools_;
};

}  // namespace vemro::machine
