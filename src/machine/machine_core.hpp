#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "checks/machine_snapshot.hpp"
#include "machine/answer_watch.hpp"
#include "machine/bridge.hpp"
#include "machine/command_error.hpp"
#include "machine/commands_moves.hpp"
#include "machine/commands_screen.hpp"
#include "machine/confirm.hpp"
#include "machine/controller_view.hpp"
#include "machine/go_to.hpp"
#include "machine/job_runner.hpp"
#include "machine/line_sender.hpp"
#include "machine/link_watch.hpp"
#include "machine/machine_event.hpp"
#include "machine/machine_options.hpp"
#include "machine/manual_zones.hpp"
#include "machine/motion_stop.hpp"
#include "machine/notice.hpp"
#include "machine/probing.hpp"
#include "machine/receive_path.hpp"
#include "machine/startup_queries.hpp"
#include "machine/telnet.hpp"
#include "profiles/keep_out_zone.hpp"

// The parts of one Machine and the steps that join them. The Machine owns
// one and is its only door: nothing outside the driver includes this
// header but the driver's own test harness.
namespace vemro::machine {

struct MachineCore {
  MachineCore(MachineOptions options, BridgeFactory make_bridge);
  MachineCore(const MachineCore&) = delete;
  MachineCore& operator=(const MachineCore&) = delete;

  MachineOptions options;
  BridgeFactory make_bridge;
  std::unique_ptr<Bridge> bridge;
  std::uint64_t clock = 0;  // ms, the latest time the owner gave
  std::uint64_t instance_number = 0;
  // The controller, or the translator in front of it, has greeted since
  // the link opened (or the translator was built anew).
  bool greeted_on_link = false;
  // The link follows one that was lost: its first greeting may be a
  // board's restart (Machine::on_link_open).
  bool port_found_again = false;
  // A STOP went to a board that reads it in turn (BoardBuild::stop_in_turn)
  // and the board has not said yet that it halted: it may still move.
  bool stop_on_its_way = false;

  // The parts, each with one job.
  ControllerView view;
  LineSender sender;
  LinkWatch watch;
  AnswerWatch answers;
  StartupQueries startup;
  JobRunner jobs;
  Probing probing;
  Confirmations confirmations;
  NoticeRing notices;
  std::vector<MachineEvent> events;

  // Bytes on their way in.
  TelnetFilter telnet;
  LineSplitter splitter;
  std::string received;  // scratch for the bytes that survive the Telnet filter

  // A motion that no job owns, being stopped.
  MotionStop motion_stop;

  // What a controller reset leaves to do once the controller is back.
  std::vector<std::string> after_reset_lines;
  bool stop_spindle_after_reset = false;
  bool stop_accessories_after_reset = false;
  UserModes modes_after_reset;  // a stop's reset took away the user's inches, inverse time or G91

  // A jog cancel under way, until the machine has stopped: until the jog
  // lines it found in flight are answered (and cancelled again), and a
  // report after that shows the machine out of Jog. No line goes before
  // (see pump), and each report that still shows the machine moving in Jog
  // gets the cancel again: GRBL ignores a cancel that comes while it is not
  // jogging yet, or between two jogs. The clients' cancels (`tickets`, one
  // per cancel or pause that waits) are answered then (see
  // Machine::cancel_jog and Machine::lines_gone); a cancel that comes while
  // another is under way joins it. One no one waits for (no ticket: a lost
  // heartbeat, a closing link) holds the lines at most
  // Machine::kLineWaitLimitMs after `since`.
  struct JogCancel {
    std::vector<std::uint64_t> tickets;
    std::uint64_t since = 0;
    bool stopped = false;
    bool waited_for_by(std::uint64_t ticket) const { return std::ranges::find(tickets, ticket) != tickets.end(); }
  };
  std::optional<JogCancel> jog_cancel;
  // A client's cancel given up before the machine was seen stopped (see
  // Machine::give_up_lines): it may still jog, so no jog goes until a
  // report shows it out of Jog.
  bool jog_cancel_unconfirmed = false;
  // Stops a jog at once (see Machine::cancel_jog): the jog lines not sent
  // are dropped, the cancel goes, and it is followed under the current
  // ticket until the machine has stopped.
  void cancel_jog();
  // Whether a jog may still be running or about to: a report shows Jog, a
  // jog line waits or is in flight, or one was answered and no report has
  // come since.
  bool jog_under_way() const;
  // `state` as a command that needs the machine idle reads it: Idle with a
  // jog under way is jogging.
  GrblState with_jog_under_way(GrblState state) const;
  // Whether a console or macro line that moves the machine may have moved
  // it where no report shows yet: one waits or is in flight, or one was
  // answered and no report has come since.
  bool move_unreported() const;
  // lines_received of the view at the answer of the latest such line.
  std::uint64_t move_answered_at = 0;
  // No jog goes while a jog cancel is under way, or one given up while
  // the machine still shows Jog: taken now, it would go once the cancel is
  // done, and move the machine after the one who cancelled was told it had
  // stopped.
  std::expected<void, CommandError> gate_jog_cancel() const;
  // GRBL 1.1h takes a jog cancel that reaches it while its jog comes to an
  // end, just before it sees the end, as a hold of a machine at rest: it
  // then reports Idle but stays suspended, reading no line, until a cycle
  // start, which it then takes only to leave the suspension (the planner
  // is empty, or the cancel keeps it from starting). After a report: when
  // the controller has stood still in Idle for kJogCancelWakeMs with lines
  // unanswered and a jog cancel sent after its latest answer, the cycle
  // start, once, told on the console; before the answers are given up and
  // the controller reset (see AnswerWatch).
  static constexpr std::uint64_t kJogCancelWakeMs = 500;
  void wake_after_jog_cancel();
  // The client of `ticket` is answered: its cancel is over once no other
  // client waits for it.
  void forget_jog_cancel_ticket(std::uint64_t ticket);
  // After a status report: the cancel again, or the machine stopped.
  void follow_jog_cancel();
  // The machine is stopped: the lines may go again, and a cancel no one
  // waits for is over.
  void jog_cancel_stopped();
  // Lines wait while a jog cancel is under way.
  bool jog_cancel_holds_lines() const {
    return sender.jog_cancel_under_way() || (jog_cancel && !jog_cancel->stopped);
  }

  // The tool the driver saw mounted (an M6 of a job or a console line).
  std::optional<std::uint32_t> tool_in_spindle;

  // The vacuum as last switched by its own lines; none when not known.
  std::optional<bool> vacuum_on;

  // Project keep-out zones, set by clients (work coordinates).
  std::vector<profiles::KeepOutZone> project_zones;
  bool project_zones_enabled = false;
  double tool_diameter = 0;

  // ---- Notices and events ----
  void notice(std::uint8_t level, std::string text) { notices.push(level, std::move(text)); }
  void event(MachineEvent event) { events.push_back(std::move(event)); }
  // A received line shown as it came; the second only in verbose mode.
  void echo(std::string_view line);
  void echo_if_verbose(std::string_view line);

  // ---- Receiving (machine_dispatch.cpp, machine_messages.cpp) ----
  void receive(std::string_view bytes);
  void split_and_dispatch(std::string_view bytes);
  void take_bridge_replies();
  // One received line, trimmed and not empty.
  void dispatch_reply(std::string_view line);
  void on_status_report(std::string_view line);
  void on_ok();
  void on_error(std::string_view line);
  void on_alarm(std::string_view line);
  void on_greeting(std::string_view line);
  void on_setting_line(std::string_view line);
  void on_bracket_line(std::string_view line);
  void on_controller_message(std::string_view text);
  void on_board_job_end(std::string_view rest);
  void on_message_box(std::string_view text);

  // ---- Answers that never come (machine_answers.cpp) ----
  // After a status report: the lines in flight that the controller, standing
  // still, will never answer (see AnswerWatch) no longer hold anything back.
  // Only a controller that reports its own state is watched.
  void watch_answers();
  // The controller is reset (it may still run what it holds, with no one
  // following it), and each of the `count` oldest lines in flight is told
  // lost, on the console and in an event; the lines that waited are not
  // sent, each told with the first lost line as its reason; a running job
  // and probing end.
  void drop_lost_answers(std::size_t count);

  // The controller greets again with lines unanswered or waiting: an
  // alarm's reset (a failed homing), a power cut, a reset from elsewhere.
  // It has forgotten the lines it held, which their senders were told had
  // gone: the console names them, and the lines that waited (dropped with
  // the restart, each caller told through unsent_reasons) with them when
  // the hub did not cause the restart. Job lines are left to the job's end,
  // and the start-up queries, asked again, are not named.
  void tell_lines_not_run();

  // Why lines queued under a ticket were dropped before they went, for the
  // one who queued them (see Machine::lines_gone); the first reason counts.
  std::map<std::uint64_t, std::string> unsent_reasons;
  void note_unsent(const PendingCommand& line, std::string reason);

  // ---- Sending (machine_transfer.cpp) ----
  // Pushes a line at the back of the queue of commands.
  void queue_line(std::string text, LineKind kind) { sender.queue(std::move(text), kind); }
  // Moves what may go now from the queues into the outgoing bytes.
  void pump();
  bool fits(std::size_t length) const;
  // `modes`: the units and feed mode the line selects (InFlightLine::modes).
  void send_line(std::string text, LineKind kind, bool is_job, std::uint32_t source_line,
                 std::optional<JobMarker> marker = std::nullopt, LineModes modes = {});
  // A line whose bytes the controller would take as real-time commands is
  // never sent. Nothing when `text` may go (comments holding such bytes
  // are removed from it); else the warning, which the console has shown.
  std::expected<void, std::string> make_sendable(std::string& text, bool is_job, std::uint32_t source_line);
  // The bytes to write now, through the translator when there is one.
  std::string flush();

  // ---- Stopping a motion that no job owns (machine_motion_stop.cpp) ----
  // Whether something the driver sent may still move the machine: a line
  // waits or is in flight, or no report newer than the last answer shows
  // the machine idle.
  bool may_be_moving() const;
  // A feed hold, then a controller reset once the machine stands still (see
  // MotionStop), or the reset at once (resets_at_once_to_stop). False, and
  // nothing sent, when nothing may be moving, while the controller
  // restarts, or while a job runs (its own stop is JobRunner::stop).
  bool stop_motion();
  // A controlled stop begins with a feed hold, which a controller that
  // cannot hold the move in progress would drop (a Duet board holds only a
  // file it runs; a Marlin board runs every move it has taken): the wait for
  // the hold would let the moves go on until the reset is forced. Such a
  // stop resets at once instead (on a Duet board its emergency stop and
  // restart, on Marlin its quick stop), told in a notice; true when it must.
  bool resets_at_once_to_stop();
  // After a report, and at each tick: the stop's reset when it is due.
  void motion_stop_after_report();
  void motion_stop_timer();

  // ---- A controller left in its homing state (machine_refused_homing.cpp) ----
  // GRBL 1.1h built without single-axis homing answers "$HX" with error 3
  // but has entered its homing state all the same, and stays there: it
  // reports Home for good, takes a feed hold that never completes (Hold:1),
  // and neither an unlock nor a cycle start brings it out. After an error
  // to a homing line, the first report that still shows it so, standing
  // still, with no homing of ours under way, brings it out by a reset, told
  // on the console; any other state ends the watch. Until that report, a
  // controller that answered error 3 counts as homing (state_for_gates).
  struct RefusedHoming {
    std::string line;
    bool may_be_homing = false;  // error 3: the state was entered before the check
  };
  std::optional<RefusedHoming> homing_refused;
  void leave_refused_homing();
  // A "$#" answer has begun ("[G54:") and its "ok" has not come: its
  // "[PRB:" line tells the last probe, not a probing move's result.
  bool offsets_answer_open = false;

  // A settings write under way (Machine::write_settings), until the
  // settings read after it is answered: the lines written and those the
  // controller refused, which its end names together (a FluidNC board
  // refuses every numbered setting, a backup's restore included).
  struct SettingsWriteBatch {
    std::vector<std::string> lines;
    std::vector<std::string> refused;
  };
  std::optional<SettingsWriteBatch> settings_write;
  // The read that ends a batch is answered: says which settings were not
  // written, if any.
  void end_settings_write();

  // ---- Units and feed mode (machine_units.cpp) ----
  // The lines the driver and the station make up go in millimetres and
  // feed per minute, whatever units and feed mode the controller was left
  // in, and their checks read them so (made_up_lines_start): a probe's feed
  // read as an inverse time (G93) would run it many times too fast. They
  // are queued between these two calls: a controller in inches or inverse
  // time gets "G21" or "G94" before them unless their first line selects
  // these itself; outside a job it gets "G20" or "G93" back after them, so
  // that what the user types or a later job streams reads as it did. Those
  // that move select their distance mode themselves (G90, G91), each line
  // on its own, since a mode is given back between two calls; the user's is
  // given back after them when they leave the other one. A job needs none:
  // the lines that resume it end with its own modes. Whether the controller
  // was in inches, incremental distance or inverse time is known only from
  // the lines it accepted: the lines before them that select one of these
  // modes must have been answered (see UnitsStep).
  void open_millimetre_lines();
  void close_millimetre_lines();
  // One such command line, queued between the two.
  void queue_millimetre_line(std::string line);
  // The units step at the front of the queue, resolved; false while the
  // check must wait for answers.
  bool resolve_units_step(PendingCommand& step);
  // The modes the user's lines left the controller in that a reset takes
  // away (inches, inverse time, incremental distance), as far as the
  // answers tell: those before the driver's own lines under way, else those
  // it accepted; none while a job is loaded: the modes its lines selected
  // are not given back after it.
  UserModes user_modes() const {
    if (jobs.loaded()) return {};
    const bool incremental = modes_before_made_up_lines.incremental.value_or(view.incremental());
    return {.inches = modes_before_made_up_lines.inches || view.inches(),
            .inverse_time = modes_before_made_up_lines.inverse_time || view.inverse_time(),
            .incremental = incremental ? std::optional(true) : std::nullopt};
  }
  // What the check of the driver's own lines under way found; their "G20",
  // "G93" or distance mode has not gone yet.
  UserModes modes_before_made_up_lines;

  // ---- The clock and restarts (machine_tick.cpp) ----
  void tick();
  // The earliest clock at which tick() may have work (see Machine).
  std::uint64_t next_timer() const;
  // "$I", "$$", "$#" and "$G", each unless already waiting; and once a
  // link has opened, "$N" when the options say so (read_startup_lines).
  void queue_startup_queries();
  bool startup_lines_read = false;     // "$N" asked on this link
  bool startup_lines_refused = false;  // and refused as busy: to ask again
  // A startup line as the controller lists it ("$N0=G91G0X-2"): one that
  // moves the machine is named on the console and in an event.
  void on_startup_line(std::string_view line);
  // FluidNC's homing mpos_mm and direction of each axis
  // ("$/axes/x/homing/mpos_mm"…), which place its machine space.
  void queue_homing_configuration_reads();
  // Asks again the start-up queries that the controller refused as busy,
  // once it is idle or in alarm with no job loaded.
  void ask_refused_startup_queries();
  // Whether `line`, answered with `error`, is one of the hub's own start-up
  // reads that a busy controller refused; it is then asked again (see
  // ask_refused_startup_queries), and the refusal is no fault to report.
  bool startup_read_put_off(const InFlightLine& line, std::uint8_t error);
  // Resumes communication after a controller reset.
  void recover_after_reset();
  // Resets the controller with `byte`: drops everything unsent and
  // unanswered, and mutes replies until it greets.
  void soft_reset(std::uint8_t byte);
  // The reset byte of the controller: 0x19 on Marlin, else 0x18.
  std::uint8_t reset_byte() const;
  // A controller that restarts (reset by us or on its own) answers nothing
  // sent before and must get nothing that waited: both queues are emptied,
  // the probing cycle and the tool measurement end, and so does the watch
  // on a refused homing (it leaves the homing state).
  void drop_lines_for_restart();
  // Vacuum switched by coolant lines is unknown after a reset or an alarm.
  void forget_vacuum_after_coolant_stop();

  // What the controller has told of its homing, for the homing command and
  // its view (machine_commands_moves.cpp).
  driver::commands::HomingFacts homing_facts() const;

  // ---- What commands share (machine_settings.cpp) ----
  // The state the gates read: Home while a homing line is in flight (GRBL
  // sends no report while it homes: the last one shows the machine as it
  // stood before the search) or refused with error 3 and no report since
  // (GRBL may have entered its homing state all the same); else the last
  // report's.
  GrblState state_for_gates() const;
  // State gates of commands, in the order a command applies them.
  std::expected<void, CommandError> gate_restart() const;
  std::expected<void, CommandError> gate_job() const;
  // A homing ("$H", "$HX"…) that would find an axis not homed yet, while a
  // job is paused: it sets where the coordinates lie, and the job would
  // come back to its stop point in the old ones, somewhere else.
  std::expected<void, CommandError> gate_homing_in_pause(std::string_view homing) const;
  // A move of the work zero while a job waits parked by a pause: the job
  // would come back to its stop point's numbers on the new zero, elsewhere,
  // where a board that reports no travel cannot have it checked. GRBL
  // refuses it during its feed hold too. At a tool change or a program
  // stop, where redoing the zero is the way on, it goes, and the resume is
  // checked on it.
  std::expected<void, CommandError> gate_work_zero_in_pause() const;
  std::expected<void, CommandError> gate_idle(std::initializer_list<GrblState::Kind> allowed) const;
  // A feed hold that the controller can carry out now: a Duet board holds
  // only a file it runs (M25), not a console move or a jog.
  std::expected<void, CommandError> gate_hold() const;
  // The hold the controller is in, or is about to be in once a feed hold
  // on its way reaches it: its state (Hold, Door) as reported, or Hold
  // while a feed hold has gone that no report shows yet. None otherwise.
  std::optional<GrblState> hold() const;
  // A line that may move the machine does not go while it is held (see
  // hold()): GRBL would keep it unread and run it at the resume. Refused as
  // a jog is then, NotIdle with the hold's state.
  std::expected<void, CommandError> gate_held_motion() const;
  // The state in which the controller would meet a line sent now: Home
  // while it homes (state_for_gates), else the hold it is in or about to
  // be in, else the last report's.
  GrblState reading_state() const;
  // A line the controller would not read now (line_reading in
  // reading_state) is refused, NotIdle with that state, nothing sent: it
  // would run later, at a resume, after a search, or never. `moves`: the
  // line may move the machine or unlocks it.
  std::expected<void, CommandError> gate_line_read(bool moves) const;
  // What a controller of the GRBL family takes in the state it reports
  // (machine_state_gates.cpp); elsewhere each lets the command go.
  // "$X" unlocks an alarm only: in any other state but Idle (where it does
  // no harm, and the report may not show an alarm just raised yet) it
  // changes nothing, and a sleeping controller reads no line at all.
  std::expected<void, CommandError> gate_unlock() const;
  // A feed hold with no job: none during a homing search, which GRBL does
  // not hold; GRBL ignores it in alarm, check mode and sleep, and takes it
  // in its homing state as a hold that never completes.
  std::expected<void, CommandError> gate_hold_without_job() const;
  // Whether the work offset last reported may be out of date: a line that
  // changes it is sent and not yet reported, or still waits to go (a zero
  // queued behind a slower line).
  bool work_offset_unsettled() const;
  // GRBL drops a cycle start that comes while its hold still slows the
  // machine down (Hold:1); it takes one only once the hold is complete.
  std::expected<void, CommandError> gate_cycle_start() const;
  // GRBL's jog cancel stops a jog only: a client's cancel while no jog
  // may be under way but the machine runs another move, or homes, would
  // stop nothing; in alarm, check mode or asleep there is nothing to
  // cancel.
  std::expected<void, CommandError> gate_client_jog_cancel() const;
  // A halted Marlin board takes nothing until it restarts: an unlock, a
  // reset or a hold sent now would be answered as done and do nothing.
  std::expected<void, CommandError> gate_halted_board() const;
  // A query line, unless the controller restarts or a job runs.
  std::expected<void, CommandError> gated_query(std::string_view line);
  // Uses up a token (see confirm::take); a refusal leaves a warning notice.
  std::expected<void, CommandError> consume_confirmation(std::uint64_t token, ConfirmAction presented,
                                                         ConfirmAction expected);
  // Marks the work zeros a sent line sets, and forgets tool measurements
  // made against a work zero that it moves.
  void note_work_zero(std::string_view line);
  // The erase line and the reads that follow it.
  void queue_erase(EraseKind kind);

  // ---- The job checks' view (machine_zones.cpp) ----
  MachineSnapshot snapshot() const;
  bool has_any_zone() const;
  std::uint64_t enabled_zone_count() const;
  // Where the no-go check of manual lines starts.
  ZoneCheckEnd zone_check_start() const;
  // Where the checks of lines the hub makes up start: there, but in
  // millimetres, the units they go in.
  ZoneCheckEnd made_up_lines_start() const;
  // The no-go check of one manual line (one the hub made up: `made_up`);
  // an accepted line becomes the start of the next check.
  std::expected<void, std::string> check_line_for_zones(std::string_view line, bool made_up = false);
  // The same over several lines, each from where the previous one leaves
  // the tool; stores nothing.
  std::expected<ZoneCheckEnd, std::string> check_lines_for_zones(std::span<const std::string> lines) const;
  // What that check reads, from where made-up lines start.
  LinesZoneBasis lines_zone_basis() const;
  // The same, none when no zone exists at all: every line then passes.
  std::optional<LinesZoneBasis> lines_refusal_basis() const;
  // The refusal of those lines, none when no zone exists at all.
  std::optional<std::string> lines_zone_refusal(std::span<const std::string> lines) const;
  // The refusal of lines the hub makes up from a user's numbers that would
  // take a homed machine beyond its travel (go_to::travel_refusal, the
  // bounds of `travel`), each line read in millimetres from where the one
  // before leaves the tool, a probing move taken to its full length. A
  // line that takes an axis back towards the travel from beyond it is not
  // refused for that axis. None when they stay within, or while the travel
  // or where they start is unknown.
  std::optional<std::string> travel_refusal(std::span<const std::string> lines,
                                            go_to::Travel travel = go_to::Travel::PlannedMoves) const;
};

}  // namespace vemro::machine
