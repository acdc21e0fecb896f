#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "checks/job_check_request.hpp"
#include "checks/job_program.hpp"
#include "machine/board_file_text.hpp"
#include "machine/board_file_tools.hpp"
#include "machine/command_error.hpp"
#include "machine/confirm.hpp"
#include "machine/job_check.hpp"
#include "machine/job_control.hpp"
#include "machine/job_tool_change.hpp"
#include "machine/resume_check.hpp"
#include "machine/sent_lines.hpp"

namespace vemro::machine {

struct MachineCore;

// The running job of a Machine, from its start to its end: the streaming
// of its lines, the markers ("G4 P0", which the controller answers only
// once every move before it has finished) that stop it cleanly at a pause,
// a tool change or its end, the park and the way back, the controlled stop,
// and the file that a board runs itself. Nothing is done to a machine that
// may still be moving.
class JobRunner {
 public:
  explicit JobRunner(MachineCore& core) : core_(core) {}

  const std::optional<Job>& job() const { return job_; }
  bool loaded() const { return job_.has_value(); }
  bool paused() const { return job_ && job_->in<phase::Paused>(); }
  bool has_board_file() const { return job_ && job_->board_file.has_value(); }

  // ---- Starting (job_runner.cpp) ----
  // Checks the job here and starts it.
  std::expected<JobStartReport, CommandError> start(std::string_view text, std::uint64_t token, ConfirmAction presented,
                                                    const preflight::JobCheckRequest& request);
  // What a check made elsewhere reads, taken now.
  JobCheckBasis check_basis() const;
  // Starts a job checked against a basis that still holds.
  std::expected<JobStartReport, CommandError> start_checked(CheckedJob checked, std::uint64_t token,
                                                            ConfirmAction presented);
  void set_size_limit(std::uint64_t limit) { size_limit_ = limit; }
  void set_board_file_tools(BoardFileTools tools) { board_file_tools_ = std::move(tools); }
  // Hands the job to a board that runs files itself: the file frame goes
  // out at once and the board runs it. Refused, with nothing sent, when the
  // file would be larger than the board's translator takes.
  std::expected<void, CommandError> upload_file(std::string_view text);

  // ---- What the owner's turn hands on ----
  // Sends the next job line when it fits; false when none went.
  bool pump_line();
  // The "ok" of a job line, a marker or the start of a board file.
  void line_answered(const InFlightLine& line);
  // A status report came while a job is loaded.
  void after_report();
  // The stop's deadline and the spindle's warm-up.
  void timers();
  // A board reported the end of the file it ran.
  void board_file_ended(bool completed);

  // ---- Stops ----
  // Controlled stop: feed hold, then a controller reset once the machine
  // stands still (or after the options' pause_finish_ms).
  void stop();
  // Ends a parked job at once; stops any other.
  void abort();
  // Ends the running job at once and queues the job-ended event.
  void end(bool completed);

  // ---- Pauses (job_pause.cpp) ----
  // Refused when the controller cannot hold (gate_hold), and, with a text,
  // when it would change nothing: the job is already held, parked or being
  // stopped, or already on its way to a park.
  std::expected<void, CommandError> pause(PauseMode mode);
  // What the check of a resume reads, taken now.
  ResumeCheckBasis resume_check_basis() const;
  // A paused job goes on only while `checked`'s basis still holds, and
  // when it found no zone in the way and the travel not left; the others
  // ignore it. A job on its way to the park of a pause goes back to its
  // lines.
  std::expected<void, CommandError> resume(std::uint64_t token, ConfirmAction presented, const CheckedResume& checked);
  // What to tell the operator while the job waits at a tool change.
  std::optional<ToolChangeNotice> tool_change_notice() const;

 private:
  // The refusals that come before a job is looked at: a job runs, the
  // controller restarts or is not idle, a board that runs files lacks the
  // tools to take one.
  std::expected<void, CommandError> may_start() const;
  // The file a board gets for a job: its text with the motion made
  // explicit, refused when larger than the translator takes.
  std::expected<BoardFileText, CommandError> board_file_content(std::string_view text,
                                                               const JobProgram* program) const;
  void send_board_file(BoardFileText file);
  // Writes the job's file frame once every line sent before it has been
  // answered; true when it went.
  bool send_waiting_board_frame();
  void queue_marker(JobMarker marker);
  void on_marker_done(const JobMarker& marker);
  void finish();
  void reset_for_stop();
  void holds_seen_in_report();
  // A board running the file has paused at the pause that stands for one
  // of the job's stops: the job parks there as a streamed one does; true
  // when it did.
  bool board_paused_at_stop();
  bool standing_for_park() const;
  void park_when_still();
  void parked_when_idle();
  // A resume of a job on its way to the park of a pause: back to its lines.
  void call_off_park();
  void continue_job(ParkRecord park);
  // The way back from a park: its lines, and the machine Z at which they
  // leave the tool above its stop point, for the job's next Z to take down.
  struct WayBack {
    std::vector<std::string> lines;
    std::optional<double> left_high_at;
  };
  WayBack way_back(const ParkRecord& park) const;
  // Whether the work offset is not known to be the one the job parked on.
  bool work_offset_moved(const ParkRecord& park) const;
  // Tells each finding of `severity` as the check before a start words it.
  void tell_findings(std::span<const preflight::PreflightFinding> findings, preflight::Severity severity);

  MachineCore& core_;
  std::optional<Job> job_;
  // The frame of the job's file, until it goes (see send_board_file).
  std::optional<std::string> board_frame_;
  std::uint64_t size_limit_ = JobProgram::kTableLimit;
  BoardFileTools board_file_tools_;
};

}  // namespace vemro::machine
