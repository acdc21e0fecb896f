#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bridge/stream_splitter.hpp"
#include "duet/duet_board_model.hpp"
#include "duet/duet_request.hpp"
#include "gcode/modal_state.hpp"

// The Duet translator: the driver writes GRBL text into it and reads GRBL
// text out of it; in between it keeps a session with a RepRapFirmware
// board, polls its object model and turns commands, jogs, real-time bytes
// and whole files into the board's HTTP requests. It owns no thread, socket
// or clock: its owner (the Duet transport, or the virtual machine for the
// simulated board) hands it the time, performs the requests it queues and
// feeds the replies back, all on one thread.
namespace vemro::duet {

enum class DuetRequestKind : std::uint8_t {
  Connect,       // "rr_connect" made by the pump
  Command,       // "rr_gcode" of the head command
  CommandReply,  // "rr_reply" for the head command
  Upload,        // "rr_upload" of the head file
  FileInfo,      // "rr_fileinfo" of the uploaded file
  StartFile,     // M32 of the uploaded file
  Model,         // "rr_model"
  Urgent,        // a real-time action or M292
  Reply,         // "rr_reply" because seqs.reply grew
};

// One entry of the command queue, in the order the driver wrote them.
struct DuetQueued {
  struct Gcode {
    std::string text;
    bool wait_idle = false;
    bool probe = false;
    bool jog = false;     // a "$J=" line: the jog cancel ends it
    bool resume = false;  // an M24: the file held runs again once it runs
  };
  struct OffsetsReport {};
  struct ModalReport {};
  struct BuildReport {};
  struct Lines {
    std::vector<std::string> lines;
  };
  struct Upload {
    std::string name;
    std::string content;
  };
  // For a real-time byte: no "ok" on success, a message on failure.
  struct QuietGcode {
    std::string text;
  };
  using Kind = std::variant<Gcode, OffsetsReport, ModalReport, BuildReport, Lines, Upload, QuietGcode>;
  Kind kind;
};

// AwaitingOffsets: a line that changes the work offsets is done, and its
// "ok" waits for a "move" answer asked after that, which holds them.
enum class CommandPhase : std::uint8_t { Idle, Sent, Accepted, FetchingReply, AwaitingOffsets, FetchingInfo, Starting };

class DuetBridge {
 public:
  // Object-model keys of one poll cycle, after "boards".
  static constexpr std::string_view kPollKeys[] = {"state", "move", "job", "spindles", "seqs"};
  static constexpr std::uint64_t kPollPeriodMs = 250;
  static constexpr std::uint64_t kReconnectMs = 1500;
  static constexpr std::uint64_t kReplyDelayMs = 120;
  static constexpr std::uint64_t kModelFreshMs = 3000;
  static constexpr std::uint64_t kStopRetryMs = 250;
  // A code the board refused for want of room in its command buffer (a
  // buffer other clients share) goes again this often; a STOP sooner. A
  // command that has found no room for kRoomWaitMs is given up: a jog
  // that went later would move the machine long after it was asked.
  static constexpr std::uint64_t kRoomRetryMs = 100;
  static constexpr std::uint64_t kStopRoomRetryMs = 20;
  static constexpr std::uint64_t kRoomWaitMs = 2000;

  // Connected: the owner has just logged in with connect_request and
  // accept_connect_reply.
  explicit DuetBridge(std::string password);

  // ---- Requests ----
  DuetRequest connect_request(std::string_view time_text) const;
  DuetRequest gcode_request(std::string_view code) const;
  DuetRequest reply_request() const;
  DuetRequest model_request(std::string_view key) const;
  DuetRequest upload_request(std::string_view name, std::string content) const;
  DuetRequest fileinfo_request(std::string_view name) const;
  DuetRequest start_file_request(std::string_view name) const;
  // GET "/rr_disconnect" with the session key, which the bridge gives up.
  DuetRequest disconnect_request();
  // Gives the request its id and records its kind.
  std::uint64_t push_request(DuetRoute route, DuetRequest request, DuetRequestKind kind);

  // Stores the session of an accepted login; a refusal leaves the bridge
  // as it was.
  std::expected<void, DuetError> accept_connect_reply(std::string_view body);

  // ---- The owner's calls ----
  // GRBL bytes from the driver.
  void write(std::string_view bytes, std::uint64_t now_ms);
  // The answer to one request; a reply whose id is not pending is dropped.
  void handle_reply(std::uint64_t id, const DuetResult& result, std::uint64_t now_ms);
  void tick(std::uint64_t now_ms);
  // Keeps the session, runs the command queue, polls the object model.
  void pump();
  // Pumps, then hands out every request built.
  std::vector<DuetRequest> take_requests();
  // The GRBL text for the driver, taken whole.
  std::string take_output();

  // "Grbl 1.1 [RepRapFirmware 3.5.1 (duet3mb6hc)]"
  std::string greeting() const;
  // The status report, or none when the snapshot is stale or the session
  // has not greeted.
  std::optional<std::string> status_report() const;

  // ---- What tests and owners look at ----
  bool connected() const { return connected_; }
  bool greeted() const { return greeted_; }
  std::optional<std::uint64_t> session_key() const { return session_key_; }
  const DuetBoardModel& board() const { return board_; }
  std::size_t queued() const { return queue_.size(); }
  CommandPhase command_phase() const { return command_phase_; }
  std::size_t pending_requests() const { return pending_.size(); }
  const std::optional<std::string>& job_path() const { return job_path_; }
  std::uint32_t feed_override() const { return feed_override_; }
  const gcode::ModalState& modal() const { return modal_; }

 private:
  struct PendingRequest {
    DuetRequestKind kind;
    std::uint64_t sent_at = 0;  // Model
    std::string key;            // Model
    bool emergency = false;     // Urgent: the reset's emergency stop
    bool resume = false;        // Urgent: the M24 of a cycle start
    bool hold_code = false;     // Urgent: an M25 or M24 kept in order
    std::string_view code;      // Urgent: a hold code, sent again when refused
  };
  // A feed hold's M25 or a cycle start's M24 waiting for the one before.
  struct HoldCode {
    std::string_view code;
    bool resume = false;
  };

  // duet_write.cpp
  void handle_real_time(unsigned char byte);
  void handle_line(const std::string& line);
  void handle_gcode_line(const std::string& line);
  void reset();
  void cancel_jog();
  // Empties the command queue; replies about its head are then ignored.
  void drop_queue();
  // M112 and M999: the board drops every move at once and restarts.
  void emergency_stop();
  void toggle_coolant(unsigned char byte);
  // Gives the request's id.
  std::uint64_t urgent(std::string_view code);
  void queue_lines(std::vector<std::string> lines);
  void queue_error(std::string text);
  bool board_may_move() const;
  // Sends an M25 or M24 once the one before it has been answered.
  void send_hold_code(HoldCode code);
  void send_next_hold_code();

  // duet_session.cpp
  void drop_session();
  void pump_commands();
  void pump_model();
  void start_head();
  void send_emergency_stop();
  // The head's code, or its file's start, went back for want of room on
  // the board: it goes again soon, or is given up once it has waited
  // kRoomWaitMs.
  void wait_for_room(DuetRequestKind kind);
  void send_head_again();

  // duet_replies.cpp
  void handle_failure(const PendingRequest& request, std::uint64_t id, const std::string& text);
  void handle_answer(const PendingRequest& request, std::uint64_t id, const DuetAnswered& answer);
  void handle_model_answer(const PendingRequest& request, std::uint64_t id, const std::string& body);
  void handle_unauthorized(const PendingRequest& request, std::uint64_t id);
  bool about_head(std::uint64_t id) const { return head_request_ == id; }
  void finish_command(std::optional<std::string> error);
  void write_local_answer(const DuetQueued& entry);
  void report_state(std::uint64_t sent_at);
  void report_job_end(std::uint64_t sent_at);
  // The end of a file that was not seen held: completed, or abandoned
  // with the board's last error.
  void report_board_end();
  // The board took the emergency stop's M112: it has halted.
  void stop_taken();
  // The emergency stop has not reached the board yet (refused, or not
  // delivered): the machine may still move, which the driver is told once.
  void stop_not_taken();
  void handle_stop_answer(const DuetAnswered& answer);
  // An urgent code the board refused for want of room.
  void urgent_refused(const PendingRequest& request);
  // The status report of the snapshot as it stands, fresh or not.
  std::string format_status_report() const;
  // What a fetch of the reply text holds that was not read before: what
  // follows the text last fetched, when it begins with it and goes on.
  // The same text whole is new to a code of ours, which always adds a
  // reply (the board emptied its text and the same reply came again); to a
  // fetch because seqs.reply grew, it is what was read, kept for another
  // session (a reply to a code of ours counts there too).
  std::string unread_reply(std::string_view body, bool same_is_new);
  void write_board_lines(std::string_view body, bool skip_errors);
  void emit_line(std::string_view text);

  // Session
  std::string password_;
  std::optional<std::uint64_t> session_key_;
  std::string board_type_;
  bool connected_ = true;
  std::uint64_t connect_time_ = 0;
  std::uint64_t now_ = 0;

  // Requests
  std::vector<DuetRequest> requests_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, PendingRequest> pending_;
  bool command_busy_ = false;
  bool status_busy_ = false;

  // Command queue; the head's outstanding request, when it has one.
  std::deque<DuetQueued> queue_;
  CommandPhase command_phase_ = CommandPhase::Idle;
  std::uint64_t phase_time_ = 0;
  std::optional<std::uint64_t> head_request_;
  // The board's reply text as last fetched. Every session of the board
  // shares it, and it empties only once each has fetched it: while another
  // session (the board's web page) has not, a fetch gives again what was
  // read before, new replies after it.
  std::string reply_read_;
  std::uint64_t last_command_at_ = 0;  // when a command last went out
  // The head went back for want of room: since when, and what goes again
  // (Command or StartFile) once kRoomRetryMs has passed.
  std::optional<std::uint64_t> room_wait_since_;
  std::optional<DuetRequestKind> room_retry_;
  std::uint64_t room_retry_at_ = 0;
  bool command_sent_ = false;

  // Polling
  bool boards_asked_ = false;
  std::size_t poll_index_ = 0;
  std::uint64_t poll_started_ = 0;
  std::optional<std::uint64_t> fetched_reply_seq_;

  // Board snapshot
  DuetBoardModel board_;
  bool model_seen_ = false;
  std::uint64_t model_time_ = 0;
  std::optional<DuetStatus> state_status_;
  std::uint64_t state_time_ = 0;
  // Ids of the last applied "state" and "move" answers: a probe's result
  // is read from a "move" asked after the "state" that saw the board stop.
  std::uint64_t state_id_ = 0;
  std::uint64_t move_id_ = 0;
  // The first request id after a line that changes the work offsets was
  // answered: its "ok" goes once a "move" answer this new or newer came.
  std::uint64_t offsets_move_from_ = 0;
  // An aborted file's end waits for a "seqs" answer asked after the "job"
  // answer that showed it, so that the board's error text is fetched first.
  std::uint64_t seqs_id_ = 0;
  std::uint64_t job_end_id_ = 0;
  // The "state" answer that first showed the file paused: a paused board
  // has rewound its file to the first move not made, which only a "job"
  // answer asked after it tells. Until one comes, the file shows pausing,
  // so that no report pairs the pause with the read-ahead position.
  std::uint64_t paused_state_id_ = 0;

  // GRBL side
  bridge::StreamSplitter splitter_;
  gcode::ModalState modal_;
  std::uint32_t feed_override_ = 100;
  std::string output_;

  // Job and reports
  std::optional<std::string> job_path_;
  std::uint64_t job_started_at_ = 0;
  bool job_seen_running_ = false;
  std::optional<std::string> last_error_;
  bool greeted_ = false;
  bool move_seen_ = false;
  bool alarm_reported_ = false;
  bool stop_requested_ = false;
  bool override_notice_given_ = false;
  bool end_report_pending_ = false;
  // The running file was seen held or halted, or the board cancelling it.
  bool job_held_seen_ = false;
  bool box_shown_ = false;
  std::uint64_t box_seq_ = 0;

  // A reset that stopped the board: the greeting waits for a "state"
  // answer, requested after the reset, that shows the board idle.
  std::optional<std::uint64_t> greet_after_idle_since_;
  // A resume (M24) sent, a cycle start's or a line's (a job's way back
  // from its park), and then answered at that time: a "state" asked
  // before the answer may still show the file held, which the board no
  // longer does.
  bool resume_sent_ = false;
  std::optional<std::uint64_t> resume_answered_at_;
  // A feed hold (M25) went, and no cycle start has followed it: the board
  // holds, or is about to, whatever the last "state" answer said.
  bool hold_sent_ = false;
  // Urgent requests travel apart and may overtake each other: the M25s and
  // M24s go one at a time, each once the board has answered the one
  // before, so that a resume never reaches the board ahead of its pause.
  std::deque<HoldCode> hold_codes_;
  bool hold_code_in_flight_ = false;
  std::optional<std::uint64_t> hold_retry_at_;  // a hold code refused goes again then
  bool room_notice_given_ = false;  // an override or M292 refused: said once
  // The emergency stop until the board has taken it: its M112 alone, which
  // fits where "M112\nM999" would not, then the restart.
  bool stop_pending_ = false;
  bool stop_in_flight_ = false;
  bool stop_needs_login_ = false;
  bool stop_failure_reported_ = false;
  bool stop_halted_ = false;         // the M112 is taken: the M999 goes
  bool stop_on_its_way_told_ = false;
  std::optional<std::string> halt_report_;  // shown once the board has halted
  std::uint64_t stop_due_at_ = 0;    // the next try, once this late
  std::optional<std::uint64_t> stop_session_key_;
};

namespace duet_bridge {

// The current UTC time as "YYYY-MM-DDTHH:MM:SS".
std::string utc_now_text();
// The name a job file gets on the board: its last path component with
// every character but ASCII letters, digits, ".", "_", "-" and the space
// made "_"; "vemro.gcode" when nothing is left.
std::string board_file_name(std::string_view name);
// The first line of a command reply that begins with "Error".
std::optional<std::string_view> first_error_line(std::string_view text);
// The line without its leading "Error:" words.
std::string error_text(std::string_view line);

}  // namespace duet_bridge
}  // namespace vemro::duet
