#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "virtual/cnc_sim.hpp"

// The simulated Duet 3 MB6HC board with RepRapFirmware 3.5.1. It answers the
// board's HTTP routes in process and moves by driving the simulated GRBL
// core with GRBL lines and real-time bytes. It owns no thread and no clock,
// and keeps no reference to the core: every call that touches it is handed
// the core, which the virtual machine keeps beside the board under one lock.
namespace vemro::virt {

// One line of the running file: where it starts and its trimmed text.
struct JobLine {
  std::uint64_t offset = 0;
  std::string text;
};

struct DuetMessageBox {
  std::string title;
  std::string message;
  std::uint64_t seq = 0;
  std::uint8_t mode = 0;
};

// What the board waits for before it runs its next command or file line.
struct DuetPending {
  enum class Kind : std::uint8_t {
    Forwarded,    // the core's next "ok" or "error:"
    WaitIdle,     // M400: the core at rest
    Homing,       // G28: the core at rest, then its answer to each homing step
    BlockingBox,  // M291 of mode 2 or more: M292
  };
  Kind kind = Kind::Forwarded;
  std::deque<std::string> homing_steps;  // Homing: the steps not yet sent
  bool homing_started = false;           // Homing: the first step went to the core

  bool homing_waits() const { return kind == Kind::Homing && !homing_started; }
};

// A client logged in: by the key it asked for, or by its address (key 0).
struct DuetSession {
  std::uint64_t key = 0;
  std::string client;
  double last_request_ms = 0;  // the clients' time (DuetSim::client_clock_ms)
};

struct DuetSimAnswer {
  std::uint16_t status = 200;
  std::string_view content_type;  // "application/json" or "text/plain"
  std::string body;
};

class DuetSim {
 public:
  // Session keys start one above this.
  static constexpr std::uint64_t kFirstSessionCounter = 4'000;
  static constexpr std::size_t kMaxSessions = 8;
  static constexpr double kRestartMs = 1000;
  static constexpr double kSliceMs = 5;
  static constexpr std::string_view kFirmwareVersion = "3.5.1";
  static constexpr std::string_view kBoardType = "duet3mb6hc";
  // The HTTP command buffer, shared by every client: a code that does not
  // fit whole is refused, and its text dropped.
  static constexpr std::size_t kCommandBuffer = 256;
  // A session without a request for this long is dropped; a reply this old
  // too.
  static constexpr double kSessionTimeoutMs = 8000;
  static constexpr double kReplyTimeoutMs = 8000;
  // The address of a client that names none: the translator in process.
  static constexpr std::string_view kLocalClient = "127.0.0.1";

  // An empty password lets every request in.
  explicit DuetSim(std::string password);

  // One request from the client at address `client`; none while the board
  // restarts after M999.
  std::optional<DuetSimAnswer> handle_http(CncSim& core, std::string_view method, std::string_view path,
                                           std::optional<std::uint64_t> session_key, std::string_view body,
                                           std::string_view client = kLocalClient);

  // Bytes free in the HTTP command buffer.
  std::size_t command_buffer_free() const;

  // Advances board and core by simulated milliseconds, in slices of 5 ms;
  // an infinite time runs until nothing changes any more.
  void run_for(CncSim& core, double ms);

  // Runs whatever can run now: immediate codes, queued commands, file lines.
  void pump(CncSim& core);

  // Runs one line: a queued command, or a line of the running file.
  void execute_gcode(CncSim& core, std::string_view line, bool from_file);
  // Reads and empties the core's output and acts on its answers and alarms.
  void collect_core_output(CncSim& core);
  // Ends the running file at once, its moves dropped.
  void cancel_job(CncSim& core);
  // The object model of one key; null for a key that names no part of it.
  json::Value object_model(const CncSim& core, std::string_view key) const;

  // Appends one reply line for "rr_reply" (an empty one too) to what the
  // sessions have not all fetched yet; counts it in seqs.reply, and the
  // fetches start again from none.
  void append_reply(std::string_view text);

  // "0:/..." names stay; any other loses its leading "/" and goes under
  // "0:/gcodes/".
  static std::string board_path(std::string_view name);
  static bool is_gcodes_file(std::string_view path);
  // Compact JSON, status 200.
  static DuetSimAnswer json_answer(const json::Value& value);
  // Seconds a G-code text takes: straight moves at the feed, rapids at
  // `rapid_rate` (mm/min).
  static double estimate_print_seconds(std::string_view text, double rapid_rate);

  // ---- The record ----
  std::string password;
  std::vector<DuetSession> sessions;
  std::string reply_text;
  std::size_t reply_fetches = 0;  // fetches of reply_text since it last grew
  double reply_time_ms = 0;       // when reply_text last grew, in the clients' time
  std::deque<std::string> queue;
  std::optional<std::string> job_path;  // the running file
  std::vector<JobLine> job_lines;
  std::size_t job_next_line = 0;
  std::uint64_t job_size = 0;
  double job_ms = 0;
  bool pausing = false;
  bool paused = false;
  std::optional<DuetMessageBox> message_box;
  std::optional<std::string> last_file_name;
  std::optional<DuetPending> pending;
  bool pending_from_file = false;
  std::uint64_t pending_reply_seq = 0;  // reply_seq when the pending command began
  std::uint64_t pending_starts_ = 0;    // commands that have waited so far
  std::uint64_t session_counter = kFirstSessionCounter;
  std::map<std::string, std::string> files;
  std::map<std::string, double> simulated_times;
  std::uint64_t reply_seq = 0;
  double restart_ms = 0;
  std::uint64_t message_box_seq = 0;
  double up_time_ms = 0;
  // The time in which sessions and replies age: the clients'. An owner that
  // runs the board faster than real time sets it from its real clock, so
  // that a client polling at its own pace is not dropped sooner for it (a
  // real board's timeouts and its clients' polls share one clock); unset,
  // it is the board's up time.
  std::optional<double> client_clock_ms;
  std::uint32_t speed_factor_percent = 100;
  bool halted = false;
  bool relative = false;
  std::optional<bool> saved_relative;

 private:
  std::optional<DuetSimAnswer> route(CncSim& core, std::string_view route, std::string_view method,
                                     std::string_view path, std::string_view body);
  void run_slices(CncSim& core, double ms);
  void run_to_rest(CncSim& core);
  void run_line(CncSim& core, std::string_view line, bool from_file);
  void set_pending(DuetPending wait, bool from_file);
  // The pending command is done: a command of a client that wrote no reply
  // writes an empty one.
  void end_pending();
  double client_time() const { return client_clock_ms.value_or(up_time_ms); }
  void drop_idle_sessions();
  // The session a request belongs to; logs the client in when the board
  // has no password.
  DuetSession* session_of(std::optional<std::uint64_t> key, std::string_view client);
  std::optional<DuetSimAnswer> connect(std::string_view path, std::string_view client);
  void forward(CncSim& core, std::string_view text, bool from_file);
  bool run_own_code(CncSim& core, std::string_view word, std::string_view line, bool from_file);
  void start_file(std::string_view line);
};

}  // namespace vemro::virt
