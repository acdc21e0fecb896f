#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One line of the job journal: a job started, ended or was interrupted.
// A job has a start line and, normally, one later line with the same job
// identifier.
namespace vemro::usage {

enum class JournalEvent : std::uint8_t { Start, End, Interrupted };

// Why an interrupted job stopped.
enum class JournalReason : std::uint8_t { EmergencyStop, Stopped, Alarm, Error, Reset, LinkLost, Closed, Unknown };

// A tool that a job uses, as the start request listed it.
struct JobTool {
  std::uint32_t number = 0;
  std::string name;
  double cut_time_s = 0;     // planned cutting time
  double cut_length_mm = 0;  // planned cutting length

  bool operator==(const JobTool&) const = default;
};

struct JournalEntry {
  JournalEvent event = JournalEvent::Start;
  std::uint64_t job = 0;    // wall-clock ms at the job's start, on every line of the job
  std::string time;         // when this line was made, YYYY-MM-DDTHH:MM:SS.mmmZ
  std::string file;         // the job's file name as given
  std::string machine;      // the connection's display name
  std::uint64_t lines = 0;  // the loaded job's line count
  std::optional<std::uint64_t> lines_done;
  std::optional<double> duration_s;
  std::optional<JournalReason> reason;
  std::optional<std::string> detail;  // the reason in words
  std::optional<std::uint8_t> code;   // alarm or error number
  std::optional<std::string> device;  // the machine's name
  std::optional<double> estimate_s;
  std::vector<JobTool> tools;
  std::vector<std::string> zones_off;

  bool operator==(const JournalEntry&) const = default;
};

std::string_view event_name(JournalEvent event);
std::string_view reason_name(JournalReason reason);

// The entry as one line of compact JSON with its "\n": keys in field order,
// absent values and empty lists left out.
std::string journal_line(const JournalEntry& entry);
void append_journal_line(std::string& out, const JournalEntry& entry);

// One line without its line end, or none when it does not read: not one
// JSON value with only white space around it, a required key (event to
// lines) missing, a key repeated, a wrong type, an unknown event or reason.
// Absent and null optional values mean the same. The values may also come
// as an array in key order (6 to 15 of them).
std::optional<JournalEntry> parse_journal_line(std::string_view line);
// The same into `entry`, whose buffers are reused; false when the line
// does not read (`entry` is then left in any state).
bool parse_journal_line(std::string_view line, JournalEntry& entry);

// The recorded end of an interrupted job, with its words in the language
// of the moment it was recorded.
struct EndReason {
  JournalReason reason = JournalReason::Unknown;
  std::string detail;
  std::optional<std::uint8_t> code;

  static EndReason emergency_stop();
  static EndReason stopped();
  static EndReason alarm(std::uint8_t alarm, std::string_view explanation);
  static EndReason error(std::uint8_t error, std::uint64_t line, std::string_view explanation);
  // A board that runs the job's file itself gave it up: its own words, no
  // error number.
  static EndReason board_abandoned(std::string_view text);
  static EndReason reset();
  // The board restarted by itself (a Reset in the journal).
  static EndReason board_restarted();
  static EndReason link_lost(std::string_view error_text);
  static EndReason closed();
  static EndReason unknown();

  bool operator==(const EndReason&) const = default;
};

// What the link knows of a job when it starts it.
struct JobStart {
  std::uint64_t job = 0;  // the wall clock in ms, also the job's identifier
  std::string file;
  std::string machine;
  std::uint64_t lines = 0;
  std::optional<std::string> device;
  std::optional<double> estimate_s;  // as the start request gave it
  std::vector<JobTool> tools;
  std::vector<std::string> zones_off;
};

// The start line: timed at the job's identifier; the estimate kept only
// when it is above 0 and finite.
JournalEntry start_entry(JobStart start);

// What the link knows of a job when it ends.
struct JobEnd {
  std::uint64_t job = 0;
  std::uint64_t now_unix_ms = 0;
  std::string file;
  std::string machine;
  std::uint64_t lines = 0;
  std::uint64_t lines_acked = 0;
  double duration_s = 0;
  std::optional<std::string> device;
  bool completed = false;
  std::optional<EndReason> reason;  // the first reason recorded while it ran
};

// The end line: "end" with every line done and no reason when completed
// (a recorded reason is dropped); otherwise "interrupted" with the
// acknowledged lines and the recorded reason, or the unknown one.
JournalEntry end_entry(JobEnd end);

}  // namespace vemro::usage
