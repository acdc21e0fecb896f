#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/planner_clock.hpp"
#include "bridge/stream_splitter.hpp"
#include "bridge/translation.hpp"
#include "gcode/modal_state.hpp"
#include "machine/bridge.hpp"

// The translator of a Marlin board inside the driver. Every GRBL item the
// driver writes becomes one command: zero or more Marlin lines and the GRBL
// answer it gives once the board has acknowledged all of them. Commands
// complete in the order they were queued, so the driver reads its "ok" and
// "error:" replies in the order of its lines, as from a GRBL controller.
//
// Towards the board, lines are numbered with a checksum ("N4 G1 X10*87"),
// one at a time awaits its "ok", the last 64 are kept for the board's
// resend requests, and a line still rejected after 5 resends fails its
// command; the board's line numbers are then set anew ("M110") before any
// further line, so that the abandoned line is never run by a later resend.
// "M112" and "M410" go unnumbered, ahead of everything.
//
// Marlin runs one command per line: a GRBL line goes as several lines, each
// one command with its own parameters.
//
// The concerns live in their own files: the driver's stream turned into
// commands (marlin_commands.cpp), a G-code line turned into Marlin lines
// (marlin_gcode.cpp), the board's replies and the GRBL answers
// (marlin_replies.cpp), and the line protocol (marlin_lines.cpp).
namespace vemro::bridge {

class MarlinBridge final : public machine::Bridge {
 public:
  // More than this many bytes of text in one line is refused, never cut.
  static constexpr std::size_t kMaxLineBytes = 84;
  static constexpr std::size_t kHistoryLines = 64;
  static constexpr std::uint32_t kMaxResends = 5;
  // A board busy with a line says so every 2 s ("echo:busy: processing"):
  // a line left this long without its "ok" or such a word may have lost
  // its "ok" on the way.
  static constexpr std::uint64_t kUnansweredLineMs = 10'000;
  // Beyond the reckoned end of the planned moves, for what the reckoning
  // misses (the time a line takes to the board, a slower joint).
  static constexpr std::uint64_t kPlannerMarginMs = 100;
  // A move answered this long after it was written waited for room in the
  // board's full planner.
  static constexpr std::uint64_t kRoomWaitMs = 50;

  void translate_outgoing(std::string_view grbl, std::uint64_t now_ms) override;
  void feed_reply(std::string_view bytes, std::uint64_t now_ms) override;
  void tick(std::uint64_t now_ms) override;
  std::string take_output() override;
  std::string take_replies() override;
  machine::BoardBuild board_build() const override;

 private:
  using Axes = std::array<double, 3>;

  // The GRBL answer of a command, once all its lines are acknowledged.
  struct Completion {
    enum class Kind : std::uint8_t { Ack, Silent, Version, Settings, Offsets, Modal, Probe, Greeting, Refusal };
    Kind kind = Kind::Ack;
    std::array<std::optional<double>, 3> probe_target{};  // Probe: absolute mm
    std::string refusal;                                  // Refusal

    static Completion of(Kind kind) {
      Completion completion;
      completion.kind = kind;
      return completion;
    }
  };
  struct Command {
    Completion completion;
    Accessories after;  // once all its lines are acknowledged
    std::optional<std::string> error;
    std::uint64_t id = 0;
    std::uint64_t unacknowledged = 0;
    bool moves = false;
    bool homes = false;
    bool syncs = false;
    bool jog = false;
    bool clears_stop = false;
    bool position_seen = false;  // Probe: a position came while its lines ran
    // A move in machine coordinates: `unacknowledged` while the position
    // report before it is in flight (0: none), and the board's offset
    // (machine minus logical position) that this report gave.
    std::uint64_t offset_report_left = 0;
    std::optional<Axes> machine_offset;
    std::vector<std::string> lines;  // as queued
    // A command that changes the modes: the modes before it and the GRBL
    // words that change them, so that a line the board refuses takes back
    // its changes and those of the rest of its command.
    std::optional<gcode::ModalState> modes_before;
    std::vector<gcode::Word> mode_words;
  };
  struct QueuedLine {
    std::string text;
    std::uint64_t id = 0;
  };
  struct SentLine {
    bool numbered = false;
    std::uint32_t number = 0;
    std::uint64_t id = 0;  // 0: no command waits for it
    std::string text;      // as written, without its checksum
    std::uint64_t sent_ms = 0;
    // A move on its way when a quick stop went: the board may run it after
    // the stop, so another stop follows its "ok".
    bool stop_after = false;
    bool unanswered_reported = false;
    bool unknown = false;  // the board answered it "Unknown command"
    // Taken by take_output: until then no answer of the board's is its.
    bool written = false;
  };
  struct NumberedLine {
    std::string text;  // as written, without its line feed
    std::uint32_t number = 0;
    std::uint64_t id = 0;
  };
  using Completions = Completion::Kind;

  // ---- Commands (marlin_commands.cpp) ----
  std::uint64_t queue_command(std::vector<std::string> lines, Completion completion);
  Command* command_by_id(std::uint64_t id);
  void real_time(unsigned char byte);
  void emergency_stop();
  void quick_stop();
  void change_feed_override(unsigned char byte);
  void cancel_jog();
  // The lines of these commands (ids) not yet sent are never sent.
  void drop_queued_lines(const std::vector<std::uint64_t>& ids);
  // Writes the board's quick stop (M410), which it runs as it receives it.
  // The moves of `stopped` (command ids) still on the wire are stopped
  // again once the board takes them.
  void write_quick_stop(const std::vector<std::uint64_t>& stopped);
  void toggle_coolant(bool flood);
  void start_hold();
  void line_item(std::string_view item);
  void setting_write(std::string_view text);
  void jog(std::string_view text);
  void refuse(std::string text);

  // ---- G-code lines (marlin_gcode.cpp) ----
  void gcode_line(std::string_view text);
  // The last command queued changes the modes from `before` by `words`.
  void note_mode_change(const gcode::ModalState& before, std::vector<gcode::Word> words);
  // The board refused a line of the command `id`: the modes keep what its
  // earlier lines changed, then what the commands after it change.
  void take_back_modes(std::uint64_t id);

  // ---- Moves in machine coordinates (marlin_machine_moves.cpp) ----
  // "G53 G0 Z-1" ("G53 G20 ..." in inches): a move in machine coordinates,
  // which never goes to the board as such.
  static bool is_machine_move(std::string_view line);
  // Puts the board's sync and position report before the move in machine
  // coordinates of `lines` (and a G90 around it when the board counts
  // incrementally). Gives the number of lines from that report to the
  // end, 0 without such a move.
  std::size_t expand_machine_moves(std::vector<std::string>& lines) const;
  // The machine position of axis step counts, by the steps per unit read
  // from the board; none while they are unknown.
  std::optional<Axes> machine_from_steps(const Axes& steps) const;
  // A position report: the offset of a move in machine coordinates whose
  // report is in flight, when the report has step counts.
  void note_machine_offset(const Axes& reported, const std::optional<Axes>& steps);
  // The move in the board's logical coordinates; none while its offset is
  // unknown.
  std::optional<std::string> logical_move(const QueuedLine& line);
  static std::string unknown_offset_text();

  // ---- Replies (marlin_replies.cpp) ----
  void received_line(std::string_view line);
  void board_restarted();
  // Sets the board's line numbers anew ("M110 N0"); its answer greets.
  void start_handshake();
  void board_halted();
  void board_error(std::string_view text);
  // "Cap:NAME:0|1" of the board's M115 answer.
  void capability(std::string_view line);
  // The board's answer to the greeting's M27: a board running a job of its
  // own card is not asked for M5 and M9.
  void card_status(std::string_view line);
  // "M5 S0" of "N3 M5 S0", and its "M5".
  static std::string_view command_text(const SentLine& line);
  static std::string_view command_word(const SentLine& line);
  // A line acknowledged: an M3 to M5 or M7 to M9 tells whether the board
  // has a spindle or coolant.
  void learn_build(const SentLine& line);
  void position_report(std::string_view line);
  void other_line(std::string_view line);
  void record_error(std::string text);
  // Names once the line in flight that has gone unanswered too long.
  void watch_unanswered_line();
  Command* front_command();
  void complete_commands();
  void answer(const Command& command);
  // Reported (work) and machine positions.
  std::pair<Axes, Axes> positions() const;
  std::string status_report() const;
  void push_reply(std::string_view text);
  void drop_pending();
  // A halt or a restart leaves the spindle and coolant off.
  void accessories_stopped();

  // ---- Line protocol (marlin_lines.cpp) ----
  void send_next_line();
  // A line that the board runs only once every planned move has run, held
  // back until then on a board that reads a STOP in turn.
  bool held_for_the_planner(std::string_view line) const;
  PlannerClock::Limits planner_limits() const;
  void sent(SentLine line);
  void send_numbered(std::string text, std::uint64_t id);
  void write_unnumbered(std::string_view text);
  bool resend_request(std::string_view line);
  void acknowledge();
  void fail_rejected_line(const SentLine& line);

  std::optional<Axes> position_;
  // The position when the line in flight was reported unanswered: while
  // it stays, the board stands still.
  std::optional<Axes> unanswered_position_;
  std::optional<Axes> step_counts_;
  PlannerClock planner_clock_;
  gcode::ModalState modal_;
  Accessories board_accessories_;  // what the board runs
  StreamSplitter splitter_;
  std::string reply_line_;
  std::string reply_text_;
  std::string board_bytes_;
  std::deque<QueuedLine> queued_;
  std::deque<Command> commands_;
  std::deque<SentLine> in_flight_;
  std::deque<NumberedLine> history_;
  std::deque<NumberedLine> resend_queue_;
  std::optional<std::string> firmware_name_;
  SettingsMap settings_;
  // An M503 answer as it comes in: it replaces settings_ once whole, so
  // that the machine position keeps its steps per unit meanwhile.
  SettingsMap settings_read_;
  std::uint64_t next_command_id_ = 1;
  std::uint64_t now_ms_ = 0;
  std::uint64_t last_reply_ms_ = 0;
  std::uint64_t last_line_ms_ = 0;    // the driver's last line
  std::uint64_t last_answer_ms_ = 0;  // the last command completed
  std::uint64_t last_poll_ms_ = 0;
  std::uint64_t last_busy_ms_ = 0;
  std::uint32_t resend_from_ = 0;
  std::uint32_t next_line_number_ = 0;
  std::uint32_t resend_count_ = 0;
  std::uint32_t feed_override_ = 100;
  // The hold's own "M400" and "M114": until both are acknowledged the
  // board may still be moving through what it had planned.
  std::uint64_t hold_sync_id_ = 0;
  std::uint64_t handshake_id_ = 0;  // the greeting's command
  std::uint32_t hold_sync_left_ = 0;
  bool resend_requested_ = false;
  bool resync_pending_ = false;  // an "M110" must precede the next line
  bool started_ = false;
  bool greeted_ = false;
  bool halted_ = false;
  bool stopped_ = false;
  bool halt_reported_ = false;
  bool hold_ = false;
  bool motion_unsynced_ = false;
  bool autoreport_capable_ = false;
  // What the board's build has, learned by the greeting's M115, M5 and M9,
  // or by the first M3 to M9 answered (none: not known yet).
  bool emergency_parser_ = false;
  std::optional<bool> cutter_;
  std::optional<bool> coolant_;
  // A STOP written to a board that reads it in turn: until the board says
  // it has halted, it may still be moving.
  bool stop_on_its_way_ = false;
  bool autoreport_on_ = false;
  bool override_warned_ = false;
};

}  // namespace vemro::bridge
