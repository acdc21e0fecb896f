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

  // An empty password lets every request in.
  explicit DuetSim(std::string password);

  // One request; none while the board restarts after M999.
  std::optional<DuetSimAnswer> handle_http(CncSim& core, std::string_view method, std::string_view path,
                                           std::optional<std::uint64_t> session_key, std::string_view body);

  // Advances board and core by simulated milliseconds, in slices of 5 ms;
  // an infinite time runs until nothing changes any more.
  void run_for(CncSim& core, double ms);

  // Runs whatever can run now: immediate codes, queued commands, file lines.
  void pump(CncSim& core);

  // Runs one line: a queued command, or a line of the running file.
  void execute_gcode(CncSim& core, std::string_view line, bool from_file);
  // Reads and empties the core's output and acts on its answers and alarms.
  void collect_core_output(CncSim& core);
  // Ends the running file at once.
  void cancel_job(CncSim& core, bool aborted);
  // The object model of one key; null for a key that names no part of it.
  json::Value object_model(const CncSim& core, std::string_view key) const;

  // Appends one reply for "rr_reply", after a line feed when the waiting
  // text does not end with one; counts it in seqs.reply.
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
  std::vector<std::uint64_t> sessions;
  std::string reply_text;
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
  bool last_file_cancelled = false;
  bool last_file_aborted = false;
  std::optional<DuetPending> pending;
  bool pending_from_file = false;
  std::uint64_t session_counter = kFirstSessionCounter;
  std::map<std::string, std::string> files;
  std::map<std::string, double> simulated_times;
  std::uint64_t reply_seq = 0;
  double restart_ms = 0;
  std::uint64_t message_box_seq = 0;
  double up_time_ms = 0;
  std::uint32_t speed_factor_percent = 100;
  bool halted = false;
  bool relative = false;
  std::optional<bool> saved_relative;

 private:
  std::optional<DuetSimAnswer> route(CncSim& core, std::string_view route, std::string_view method,
                                     std::string_view path, std::optional<std::uint64_t> session_key,
                                     std::string_view body);
  void run_slices(CncSim& core, double ms);
  void run_to_rest(CncSim& core);
  void set_pending(DuetPending wait, bool from_file);
  void forward(CncSim& core, std::string_view text, bool from_file);
  bool run_own_code(CncSim& core, std::string_view word, std::string_view line, bool from_file);
  void start_file(std::string_view line);
};

}  // namespace vemro::virt
