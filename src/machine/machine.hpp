#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "checks/job_check_request.hpp"
#include "checks/machine_snapshot.hpp"
#include "checks/preflight_report.hpp"
#include "gcode/axes.hpp"
#include "gcode/controller_kind.hpp"
#include "gcode/extensions.hpp"
#include "gcode/message_box.hpp"
#include "gcode/modal_state.hpp"
#include "gcode/offsets.hpp"
#include "gcode/status_report.hpp"
#include "machine/board_file_tools.hpp"
#include "machine/bridge.hpp"
#include "machine/command_error.hpp"
#include "machine/commands_accessories.hpp"
#include "machine/commands_moves.hpp"
#include "machine/commands_screen.hpp"
#include "machine/commands_views.hpp"
#include "machine/confirm.hpp"
#include "machine/controller_settings.hpp"
#include "machine/go_to.hpp"
#include "machine/job_check.hpp"
#include "machine/job_control.hpp"
#include "machine/job_tool_change.hpp"
#include "machine/machine_event.hpp"
#include "machine/machine_options.hpp"
#include "machine/manual_zones.hpp"
#include "machine/notice.hpp"
#include "machine/position_context.hpp"
#include "machine/probe_state.hpp"
#include "machine/resume_check.hpp"
#include "machine/sent_lines.hpp"

namespace vemro::machine {

struct MachineCore;

// What the status says while a STOP is on its way (Machine::stop_on_its_way).
std::string stop_on_its_way_text(FirmwareFamily family);

// The driver of one controller: it speaks GRBL 1.1 and does no input or
// output. Its owner (the link's session thread) feeds it the bytes it read
// and the time, ticks it, runs commands on it and writes what flush_output
// gives. One thread owns it; it holds no lock.
//
// The owner's turn: run the operations asked for; flush_output and write
// the bytes; read and feed_bytes; tick; take the events and read the new
// notices. on_link_open comes once, before the first turn.
//
// This class is the front: its state and steps live in owned parts
// (machine_core.hpp), each with one job: the controller view, the line
// sender, the link watch, the job runner and the probing.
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
  // `port_found_again`: the link before this one was lost, and a Marlin or
  // Smoothieware board greeting on this one counts as restarted by itself:
  // on native USB a board's restart is its port leaving and coming back.
  void on_link_open(std::uint64_t now_ms, bool port_found_again = false);
  // The bytes to write to the link now.
  std::string flush_output();
  // Bytes read from the link.
  void feed_bytes(std::string_view bytes, std::uint64_t now_ms);
  // Periodic work: status polling, start-up queries, reset and silence watches.
  void tick(std::uint64_t now_ms);
  // The earliest time (ms, as given to tick) at which tick may have work
  // when no byte arrives in between: the next status poll at the latest;
  // the last time given when it cannot tell (a job, a translator). An
  // owner whose link can wait that long for bytes sleeps until then.
  std::uint64_t next_timer_ms() const;
  std::vector<MachineEvent> take_events();
  const NoticeRing& notices() const;
  // The notices numbered `seen` or more, and how many were ever queued.
  std::pair<std::vector<Notice>, std::uint64_t> notices_since(std::uint64_t seen) const;

  // ---- Lines that wait (machine.cpp) ----

  // The lines queued from now on belong to `ticket` (0: to no one), so
  // that the one who queued them may learn when they have gone.
  void set_ticket(std::uint64_t ticket);
  // Where the lines of `ticket` stand: none while they wait behind lines
  // queued before them (none of them has gone yet); then either they are
  // on their way (the first went, the rest follow it), or some were
  // dropped unsent, with the reason (given once; what still waited of the
  // ticket is dropped with it). A jog cancel of `ticket` waits until the
  // machine has stopped (see cancel_jog).
  std::optional<std::expected<void, std::string>> lines_gone(std::uint64_t ticket);
  // How long the lines of a command may wait behind those before them
  // before they are given up.
  static constexpr std::uint64_t kLineWaitLimitMs = 5000;
  // Drops the lines of `ticket` that still wait, and says why on the
  // console; gives that reason (empty when nothing waited). A jog cancel
  // no longer waits, and is told not confirmed.
  std::string give_up_lines(std::uint64_t ticket);
  // Forgets why the lines of tickets older than `ticket` were dropped:
  // no one waits for them any more.
  void forget_unsent_before(std::uint64_t ticket);

  // ---- Commands (machine_commands_*.cpp) ----

  // Writes settings, then reads them all again.
  std::expected<void, CommandError> write_settings(std::span<const SettingWrite> writes);
  // Stops a jog at once; drops the jog lines not sent yet. A jog line the
  // controller still holds unanswered runs after GRBL's cancel: each is
  // cancelled again once answered, and no line goes before (see
  // LineSender::cancel_jogs_in_flight). Lines of a ticket (a client's
  // cancel) are told gone once the machine has stopped (see lines_gone);
  // until then every jog is refused (JogCancelUnderWay), and after a
  // cancel given up, while a report still shows Jog.
  void cancel_jog();
  // A client's jog cancel: refused, with nothing sent, when it would stop
  // nothing while the machine moves (see MachineCore::gate_client_jog_cancel).
  std::expected<void, CommandError> cancel_client_jog();
  // A console line, sent as typed. "!" and "?" go at once as real-time
  // bytes; a line that would start the spindle, resume ("~"), erase
  // controller data, run a card file or store a spindle start in the
  // startup lines is refused with ConfirmationRequired.
  std::expected<void, CommandError> send_command(std::string_view line);
  // The same line with the confirmation that it asked for.
  std::expected<void, CommandError> send_command_confirmed(std::string_view line, std::uint64_t token,
                                                           ConfirmAction presented);
  // A line that the hub wrote (a move of the station, a probing step)
  // rather than one a user wrote (typed at the console, or in a macro, which
  // goes as written through send_command): taken as a console line, but
  // outside a job a controller that was in inches gets "G20" back after it.
  std::expected<void, CommandError> send_hub_line(std::string_view line);
  // A mode line the hub owes right behind a homing or an unlock it has just
  // queued ("G90"): it is meant to wait behind them, and so goes whatever
  // the controller would read now (after the restart and job gates).
  std::expected<void, CommandError> send_owed_line(std::string_view line);
  // Refused as a jog is while the controller holds, or a feed hold is on its
  // way to it, when the line may move the machine: a held GRBL would keep
  // it unread and run it at the resume (after the restart and job gates,
  // as a console line). The console and hub lines check it themselves; a
  // caller that sends several lines checks them all first.
  std::expected<void, CommandError> gate_moving_line(std::string_view line) const;
  // A relative jog; accepted while the machine jogs already.
  std::expected<void, CommandError> jog_step(const JogStep& step);
  // A jog towards the end of the travel on one axis (0..2), which the client
  // ends with cancel_jog when the key is released.
  std::expected<void, CommandError> jog_continuous(unsigned axis, bool positive, double feed);
  // "$H", or one axis (0..2) when the controller can home it alone.
  std::expected<void, CommandError> home(std::optional<unsigned> axis);
  // "$X", after a reset when the controller asked for one.
  std::expected<void, CommandError> reset_and_unlock();
  // Resets the controller with `byte` (0x18, or 0x19 for Marlin): drops
  // everything unsent and unanswered, and mutes replies until it greets.
  void soft_reset(std::uint8_t byte);
  // Resets the controller; a loaded job ends as interrupted. Refused while
  // a Marlin board is halted: only its own reset brings it back.
  std::expected<void, CommandError> reset_controller();
  // A Marlin board halted (alarm 60) and not yet restarted.
  bool board_halted() const;
  // A STOP has gone to a board that reads it in turn (a Marlin board built
  // without its emergency parser), which has not said yet that it halted:
  // the machine may still move. stop_on_its_way_text() says so.
  bool stop_on_its_way() const;
  // Makes the current position the given work coordinates, then reads the
  // offsets back; the same with 0 for each flagged axis.
  std::expected<void, CommandError> set_work_zero(const WorkZeroRequest& request);
  std::expected<void, CommandError> set_work_zero_axes(bool x, bool y, bool z, std::uint8_t system);
  // Starts the Z probing cycle with its first probing move.
  std::expected<void, CommandError> probe_z(const ProbeRequest& request);
  // Plans the moves to a position and queues them; gives the plan.
  std::expected<go_to::GoToPlan, CommandError> go_to_position(const go_to::GoToTarget& target, bool machine_coordinates,
                                                              double feed, double z_feed);
  // Starts the spindle at `speed` rpm, direction 1 clockwise or 2 counter-
  // clockwise.
  std::expected<void, CommandError> spindle_on(double speed, std::uint8_t direction, std::uint64_t token,
                                               ConfirmAction presented);
  // "M5" and "M9"; also while the machine is held.
  std::expected<void, CommandError> spindle_coolant_off();
  // Toggles flood (0) or mist (1) at once.
  std::expected<void, CommandError> push_accessory_toggle(std::uint8_t accessory);
  std::expected<void, CommandError> vacuum(bool on);
  // One step of an override, a real-time byte; refused by a halted board,
  // which takes none.
  std::expected<void, CommandError> push_override(OverrideStep step);
  // Writes one tool's length offset into the controller's tool table.
  std::expected<void, CommandError> set_tool_table_entry(std::uint32_t tool, double z);
  // Runs a file of the controller's card.
  std::expected<void, CommandError> run_sd_file(std::string_view name, std::uint64_t token, ConfirmAction presented);
  // Asks the controller for the files of its card.
  std::expected<void, CommandError> list_sd_files();
  // Erases controller data, then reads settings and parameters back.
  std::expected<void, CommandError> erase_controller_data(EraseKind kind, std::uint64_t token, ConfirmAction presented);
  // Answers the controller's message box numbered `seq`.
  std::expected<void, CommandError> answer_message_box(std::uint64_t seq, bool cancel);
  std::expected<void, CommandError> request_parameters();
  std::expected<void, CommandError> request_settings();
  // Replaces the project's keep-out zones (work coordinates); zones that do
  // not normalise are dropped. They are on only with a usable tool diameter.
  // Gives whether they are on.
  bool set_project_zones(std::span<const profiles::KeepOutZone> zones, bool on, double tool_diameter);

  // ---- Jobs (machine_jobs.cpp) ----

  // Loads a job, checks it by a dry run and starts it. The confirmation is
  // used up only when the job starts.
  std::expected<JobStartReport, CommandError> start_job(std::string_view text, std::uint64_t token,
                                                        ConfirmAction presented,
                                                        const preflight::JobCheckRequest& request);
  // The same in two halves, so that the long check need not hold the
  // owner's thread: job_check_basis copies what the check reads, check_job
  // (job_check.hpp) runs on any thread, and start_checked_job starts the
  // job, refused as start_job refuses and with JobCheckOutdated when the
  // machine no longer matches the basis (it moved, its offsets, modal state
  // or zones changed, or the options did).
  JobCheckBasis job_check_basis() const;
  std::expected<JobStartReport, CommandError> start_checked_job(CheckedJob checked, std::uint64_t token,
                                                                ConfirmAction presented);
  // The most lines, or bytes of kept text, a job may have. Tests lower it
  // rather than build jobs of 4 GiB.
  void set_job_size_limit(std::uint64_t limit);
  // What it does depends on the job's phase. Without a job it is a plain
  // feed hold, refused when the controller cannot hold what it is doing (a
  // Duet board holds only a file it runs); while a controller spoken to
  // without a translator jogs, it is the jog cancel instead (see
  // cancel_jog), followed under the current ticket until the machine has
  // stopped.
  std::expected<void, CommandError> pause_job(PauseMode mode);
  std::expected<void, CommandError> resume_job(std::uint64_t token, ConfirmAction presented);
  // The same in two halves, as for a start: resume_check_basis copies what
  // the check of a paused job's resume reads, check_resume
  // (resume_check.hpp) runs on any thread, and resume_checked_job resumes,
  // refused as resume_job refuses and with JobCheckOutdated when a paused
  // job's basis no longer holds.
  ResumeCheckBasis resume_check_basis() const;
  std::expected<void, CommandError> resume_checked_job(const CheckedResume& checked, std::uint64_t token,
                                                       ConfirmAction presented);
  // Controlled stop: feed hold, then a controller reset once the machine
  // stands still (or after options().pause_finish_ms). A controller that
  // cannot hold the move in progress (a Duet board, but for a file it runs)
  // is reset at once.
  void stop_job();
  // Stops a motion that no job owns (a cancelled probing run) the same
  // way: a feed hold, then a controller reset once the machine stands
  // still. False, and nothing sent, when nothing the driver sent may still
  // move the machine.
  bool stop_motion();
  // Ends the driver's own probing (the Z probing cycle or a tool length
  // measurement): nothing more of it is sent or acted upon, and what it
  // sent is stopped as stop_motion() stops it. False when none was under
  // way.
  bool stop_probing();
  // Ends a parked job at once; stops any other.
  void abort_job();
  // Resets the controller at once; a running job ends as interrupted.
  void emergency_stop();
  // Ends the running job at once and queues the job-ended event.
  void end_job(bool completed);
  // Hands the job to a board that runs files itself: the file frame goes
  // out at once and the board runs it. Refused, with nothing sent, when the
  // file would be larger than the board's translator takes.
  std::expected<void, CommandError> upload_job_file(std::string_view text);
  // The translators' file tools, for boards that run jobs as files.
  void set_board_file_tools(BoardFileTools tools);

  // ---- Tool changes and confirmations (machine_tool_change.cpp) ----

  // What to tell the operator while the job waits at a tool change.
  std::optional<ToolChangeNotice> tool_change_notice() const;
  // Runs the measurement lines on the tool setter: the reference tool, or a
  // new tool measured against it.
  std::expected<void, CommandError> measure_tool_length(std::span<const std::string> lines, bool new_tool);
  // The same, writing the tool's length into the controller's tool table.
  std::expected<void, CommandError> measure_tool_for_table(std::span<const std::string> lines, std::uint32_t tool);
  ConfirmationPrompt ask_confirmation(ConfirmAction action);
  // Uses up a token (see confirm::take); a refusal leaves a warning notice.
  std::expected<void, CommandError> consume_confirmation(std::uint64_t token, ConfirmAction presented,
                                                         ConfirmAction expected);

  // ---- No-go zones and checks ----

  using ZoneCheckEnd = machine::ZoneCheckEnd;
  // The no-go check of one console, jog or probe line; an accepted line
  // becomes the start of the next check.
  std::expected<void, std::string> check_line_for_zones(std::string_view line);
  // The same over several lines, each from where the previous one leaves
  // the tool; stores nothing.
  std::expected<ZoneCheckEnd, std::string> check_lines_for_zones(std::span<const std::string> lines) const;
  // The refusal of those lines, none when no zone exists at all.
  std::optional<std::string> lines_zone_refusal(std::span<const std::string> lines) const;
  // What that refusal reads, copied, for lines too many to check on the
  // driver's thread (machine::lines_zone_refusal runs on any thread); none
  // when no zone exists at all.
  std::optional<LinesZoneBasis> lines_refusal_basis() const;
  // The refusal of made-up lines that would take a homed machine beyond its
  // travel, in go-to's words; none when they stay within or that cannot be
  // told.
  std::optional<std::string> travel_refusal(std::span<const std::string> lines) const;
  // What the job checks read of the machine, copied now.
  MachineSnapshot snapshot() const;
  // The dry run of a whole text against the machine as it stands, with no
  // modal state and no tool position.
  preflight::PreflightReport preflight_text(std::string_view text, const preflight::JobCheckRequest& options) const;
  KeepOutStatus keep_out_status() const;
  // Zones that are on, machine and project together.
  std::uint64_t enabled_zone_count() const;

  // ---- Views (machine.cpp) ----

  const MachineOptions& options() const;
  // Where the tool is, the work offset, the travel and the homing state, for
  // position checks and go-to moves; the state of a controller that a feed
  // hold on its way will hold is that hold.
  PositionContext position_context() const;
  // Where the controller puts each axis once homed; none while it has not
  // told it (see MachineSpace).
  std::optional<MachineSpace> machine_space() const;
  // The reported state, where a jog that has gone counts as jogging until a
  // report shows it over (as the commands that need the machine idle see it).
  GrblState state_with_jog() const;
  SingleAxisHoming single_axis_homing() const;
  // 0..5 for G54..G59 from the reported modal state; 0 when none.
  std::uint8_t work_system_index() const;
  // A vacuum on a coolant output reads that output in the last report; one
  // of its own is as its lines last switched it (off when not known).
  VacuumState vacuum_state() const;
  VacuumChannel vacuum_channel() const;
  // The speed in rpm that a controller S value stands for.
  double spindle_rpm_from_s(double s) const;
  // The controller's tool table, in tool order.
  std::vector<std::pair<std::uint32_t, double>> tool_table() const;

  // What the controller has told.
  const StatusReport& status() const;
  const WorkOffsets& offsets() const;
  const GrblSettings& settings() const;
  const std::map<std::uint32_t, SettingDescription>& setting_descriptions() const;
  const std::optional<gcode::ModalState>& reported_modal() const;
  const std::optional<gcode::ModalState>& expected_modal() const;
  // The effective modal state: expected when present, else reported.
  std::optional<gcode::ModalState> modal_state() const;
  const std::optional<std::string>& version() const;
  ControllerKind controller_kind() const;
  const ExtensionFlags& capabilities() const;
  const std::vector<CardFile>& sd_files() const;
  const std::optional<MessageBox>& message_box() const;
  const std::optional<Axes>& expected_position() const;
  // The planner size: the larger of the reported and the seen sizes.
  std::optional<std::uint32_t> planner_blocks() const;
  bool homed() const;
  // An alarm lost the machine position and no homing has followed.
  bool position_lost() const;
  const std::array<bool, 3>& axis_homed() const;
  const std::array<bool, 3>& work_zero_set() const;
  // False from a Marlin or Smoothieware board's own restart until the
  // machine is homed or every axis is zeroed again.
  bool work_zero_known() const;
  bool reset_to_continue() const;
  bool in_alarm() const;
  bool controller_inches() const;
  // The controller is in incremental distance (G91), as the lines it accepted tell.
  bool controller_incremental() const;
  // The controller is in inverse time feed (G93), as the lines it accepted tell.
  bool controller_inverse_time() const;
  bool offsets_changed() const;
  std::uint64_t lines_received() const;
  std::uint64_t lines_at_last_report() const;
  std::uint64_t lines_at_last_ack() const;

  // The link and the lines on their way.
  bool silent() const;
  // A controller reset is under way: nothing is sent until it greets.
  bool restarting() const;
  // A homing line is in flight and no alarm has ended it. GRBL sends no
  // status report while it homes: the last one shows the machine as it
  // stood before.
  bool homing() const;
  std::uint64_t rx_capacity() const;
  const std::deque<PendingCommand>& pending() const;
  const std::deque<InFlightLine>& in_flight() const;

  // The driver's own work.
  const std::optional<Job>& job() const;
  const std::optional<ProbeCycle>& probe_cycle() const;
  // The Z probing cycle or a tool length measurement is under way.
  bool probing_under_way() const;
  const ToolSetterState& tool_setter() const;
  const std::optional<std::uint32_t>& tool_in_spindle() const;
  const Confirmations& confirmations() const;
  std::uint64_t clock() const;
  std::uint64_t instance_number() const;
  bool has_bridge() const;

 private:
  friend struct MachineTestAccess;  // the driver's test harness
  std::unique_ptr<MachineCore> core_;
};

}  // namespace vemro::machine
