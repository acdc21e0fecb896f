#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "checks/job_check_request.hpp"
#include "checks/preflight_report.hpp"
#include "link/link_error.hpp"
#include "link/session.hpp"
#include "machine/commands_accessories.hpp"
#include "machine/commands_moves.hpp"
#include "machine/confirm.hpp"
#include "machine/job_control.hpp"
#include "machine/machine.hpp"

namespace vemro::link {

class Link;

// A check made on the calling thread for a command that the session
// carries out later (see Session): the count of emergency stops asked when
// the check began, and the check.
template <class Check>
struct CheckedAhead {
  std::uint64_t stops = 0;
  Check check;
};
// A job loaded and dry-run for its start (ClientOperations::check_job_to_start).
using StartCheck = std::expected<CheckedAhead<machine::CheckedJob>, LinkError>;
// Whether a start's own check refuses it (the job unreadable, a blocking
// finding, or no check made): nothing of the job is to be written.
inline bool start_check_refuses(const StartCheck& checked) {
  return !checked || !checked->check.program || !checked->check.report.ok();
}
// The check of a paused job's resume (ClientOperations::check_resume).
using ResumeCheck = std::expected<CheckedAhead<machine::CheckedResume>, LinkError>;

// The parameters of a Z probing cycle, as the driver takes them.
using ProbeZParams = machine::ProbeRequest;

// One line of several sent as one command (ClientOperations::send_lines).
struct LineToSend {
  enum class Kind : std::uint8_t {
    Console,    // a user's line, as written (send_command)
    Station,    // the station's own line (send_line)
    Confirmed,  // a user's line with its confirmation (send_command_confirmed)
  };
  std::string text;
  Kind kind = Kind::Console;
  std::uint64_t token = 0;  // Confirmed
  machine::ConfirmAction action = machine::ConfirmAction::SpindleCommand;
};

// The operations that clients' machine commands run on a link, one driver
// or session step each. Every one is a Link::call: it runs on the session
// thread, answers the driver's refusal as LinkError::Refused with the
// driver's CommandError, publishes the step's notices and events before it
// answers, and leaves real-time bytes to the session's next write, ahead of
// any queued line. A success says that the driver took the command; for
// a command that starts something (a console line, a macro, a jog step, a
// homing, a work zero, a go-to, a spindle start), also that its first line
// has gone to the controller: one whose lines wait behind earlier ones
// answers once they start to go, or is refused with the reason they never
// will (dropped, or still waiting after Machine::kLineWaitLimitMs). What
// the controller does with them shows in the published status.
//
// A part of Link (its base), kept apart so that the operations read as one
// list.
class ClientOperations {
 public:
  using Done = std::expected<void, LinkError>;

  // A console line; a line that starts the spindle (or "~" alone) asks for
  // a confirmation.
  Done send_command(std::string line);
  // The same line with the confirmation it asked for.
  Done send_command_confirmed(std::string line, std::uint64_t token, machine::ConfirmAction action);
  // The station's own lines: console lines, after which a controller that
  // was in inches gets "G20" back. A user's lines (a macro's) go through
  // send_command, as written.
  Done send_line(std::string line);
  // A probing run's next line, answered as soon as it is queued: it may
  // wait behind the run's own probing move, and the run follows it by its
  // answer.
  Done send_run_line(std::string line);
  // The "G90" that a failed probing run owes after a homing or an unlock,
  // queued right behind it and answered once queued. A console line: the
  // mode it sets stays, where a run's line gets back the mode the
  // controller was in before it, here the G91 that the run's failing line
  // left.
  Done send_owed_line(std::string line);
  // Several lines as one command, queued in order up to the first refused
  // (whose refusal is the answer): the answer waits for the first line to
  // go, the others follow it. While the controller holds, none goes when
  // one of them may move the machine.
  Done send_lines(std::vector<LineToSend> lines);
  Done send_line_confirmed(std::string line, std::uint64_t token, machine::ConfirmAction action) {
    return send_command_confirmed(std::move(line), token, action);
  }

  Done jog_step(machine::JogStep step);
  // A jog towards the end of the travel on axis 0..2, watched for the
  // client's heartbeat. The request itself counts as a heartbeat, even
  // when it is refused.
  Done jog_continuous(std::uint64_t axis, bool positive, double feed);
  // Stops the watch, drops the queued jog lines and stops the jog at once.
  Done cancel_jog();

  Done home();
  Done home_axis(std::uint64_t axis);
  Done reset_and_unlock();
  // The controller's reset; a running job ends with "controller reset".
  Done soft_reset();
  // Work zero at the current position for the chosen axes; `system` 0..5
  // for G54..G59, machine::kActiveWorkSystem for the active one.
  Done set_work_zero(bool x, bool y, bool z, std::uint8_t system);
  Done probe_z(ProbeZParams params);

  // `direction` 1 clockwise (M3), 2 counter-clockwise (M4).
  Done spindle_on(double rpm, std::uint8_t direction, std::uint64_t token, machine::ConfirmAction action);
  Done spindle_coolant_off();
  // Toggles flood (0) or mist (1) coolant with a real-time byte; it does
  // not switch on or off.
  Done toggle_coolant(std::uint8_t mist);
  Done vacuum(bool on);
  Done override_step(machine::OverrideStep step);

  // Never refused: with no job loaded it sends a feed hold.
  Done pause_job(machine::PauseMode mode);
  // With a keep-out zone on, or once the work offset moved since the job
  // parked, a paused job's way back and rest are dry-run against the zones
  // and the travel first, on the calling thread: the client protocol does
  // so before it takes the station.
  ResumeCheck check_resume();
  // Resumes with that check. The driver refuses it when what the check
  // read has changed since; a STOP asked since the check began cancels it.
  Done resume_job(std::uint64_t token, machine::ConfirmAction action, ResumeCheck checked);
  // The same, checked here first.
  Done resume_job(std::uint64_t token, machine::ConfirmAction action);
  // Ends a parked job or stops a running one ("job stop requested");
  // NoJob when no job is loaded.
  Done abort_job();
  Done answer_message_box(std::uint64_t seq, bool cancel);

  // Sending mode and echo of the driver, until the link closes; the next
  // link starts from the profile again.
  Done set_synchronous_sending(bool synchronous);
  Done set_verbose(bool on);

  std::expected<machine::ConfirmationPrompt, LinkError> ask_confirmation(machine::ConfirmAction action);
  // Whether the driver still holds `token` unused: a command refused before
  // the machine took it leaves it so.
  std::expected<bool, LinkError> confirmation_unused(std::uint64_t token);

  // The dry run of a job against the machine as it stands when the session
  // runs the call. The check itself runs on the calling thread, so that a
  // large job does not hold the session up.
  std::expected<preflight::PreflightReport, LinkError> preflight(std::string_view gcode,
                                                                 preflight::JobCheckRequest options);
  // Loads and dry-runs a job for its start against the machine as it
  // stands, on the calling thread: the client protocol does so before it
  // takes the station, so that the check holds up no other command.
  StartCheck check_job_to_start(std::string_view gcode, preflight::JobCheckRequest check);
  // Starts a job so checked (request.check unused) in the driver and
  // journals its start. The driver refuses it when what the check read has
  // changed since; a STOP asked since the check began cancels it.
  std::expected<JobStarted, LinkError> start_job(JobStartRequest request, StartCheck checked);
  // The same, checked here first.
  std::expected<JobStarted, LinkError> start_job(JobStartRequest request);

 protected:
  ClientOperations() = default;
  ~ClientOperations() = default;

 private:
  Link& link();
};

}  // namespace vemro::link
