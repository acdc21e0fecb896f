#include "link/client_operations.hpp"

#include <algorithm>
#include <utility>

#include "checks/preflight.hpp"
#include "i18n/text.hpp"
#include "link/link.hpp"
#include "link/operation_call.hpp"
#include "machine/job_check.hpp"
#include "machine/resume_check.hpp"

namespace vemro::link {

namespace {

using operation::driver_step;
using operation::plain_step;

// An axis number as the driver takes it: any number above 2 stays above 2.
unsigned axis_number(std::uint64_t axis) { return static_cast<unsigned>(std::min<std::uint64_t>(axis, 3)); }

// A command that starts something answers once its first line has gone
// (see Answered). The others, which stop things (spindle off, a job's
// pause or stop) or belong to a job, answer once queued: a stop that came
// late is better than one dropped.
constexpr Answered kCommand = Answered::OnceLinesGo;

}  // namespace

Link& ClientOperations::link() { return static_cast<Link&>(*this); }

ClientOperations::Done ClientOperations::send_command(std::string line) {
  return driver_step<void>(
      link(), [line = std::move(line)](Session& s) { return s.machine().send_command(line); }, kCommand);
}

ClientOperations::Done ClientOperations::send_line(std::string line) {
  return driver_step<void>(
      link(), [line = std::move(line)](Session& s) { return s.machine().send_hub_line(line); }, kCommand);
}

ClientOperations::Done ClientOperations::send_run_line(std::string line) {
  return driver_step<void>(link(), [line = std::move(line)](Session& s) { return s.machine().send_hub_line(line); });
}

ClientOperations::Done ClientOperations::send_owed_line(std::string line) {
  return driver_step<void>(link(), [line = std::move(line)](Session& s) { return s.machine().send_owed_line(line); });
}

ClientOperations::Done ClientOperations::send_lines(std::vector<LineToSend> lines) {
  return driver_step<void>(link(), [lines = std::move(lines)](Session& s) -> std::expected<void, machine::CommandError> {
    machine::Machine& machine = s.machine();
    // A move refused in a hold refuses them all: the lines before it would
    // go without it (a macro's spindle or coolant start, say).
    for (const LineToSend& line : lines) {
      if (auto gate = machine.gate_moving_line(line.text); !gate) return gate;
    }
    for (const LineToSend& line : lines) {
      std::expected<void, machine::CommandError> sent;
      switch (line.kind) {
        case LineToSend::Kind::Console:
          sent = machine.send_command(line.text);
          break;
        case LineToSend::Kind::Station:
          sent = machine.send_hub_line(line.text);
          break;
        case LineToSend::Kind::Confirmed:
          sent = machine.send_command_confirmed(line.text, line.token, line.action);
          break;
      }
      if (!sent) return sent;
    }
    return {};
  }, kCommand);
}

ClientOperations::Done ClientOperations::send_command_confirmed(std::string line, std::uint64_t token,
                                                                machine::ConfirmAction action) {
  return driver_step<void>(
      link(),
      [line = std::move(line), token, action](Session& s) {
        return s.machine().send_command_confirmed(line, token, action);
      },
      kCommand);
}

ClientOperations::Done ClientOperations::jog_step(machine::JogStep step) {
  return driver_step<void>(link(), [step](Session& s) { return s.machine().jog_step(step); }, kCommand);
}

ClientOperations::Done ClientOperations::jog_continuous(std::uint64_t axis, bool positive, double feed) {
  // Before anything that could wait: the request renews the watch whatever
  // its answer.
  link().jog_heartbeat();
  return driver_step<void>(link(), [axis = axis_number(axis), positive, feed](Session& s) {
    return s.start_continuous_jog(axis, positive, feed);
  });
}

ClientOperations::Done ClientOperations::cancel_jog() {
  // Answered once the machine has stopped (see Machine::cancel_jog).
  return driver_step<void>(link(), [](Session& s) { return s.cancel_continuous_jog(); }, Answered::OnceLinesGo);
}

ClientOperations::Done ClientOperations::home() {
  return driver_step<void>(link(), [](Session& s) { return s.machine().home(std::nullopt); }, kCommand);
}

ClientOperations::Done ClientOperations::home_axis(std::uint64_t axis) {
  return driver_step<void>(
      link(), [axis = axis_number(axis)](Session& s) { return s.machine().home(axis); }, kCommand);
}

ClientOperations::Done ClientOperations::reset_and_unlock() {
  return driver_step<void>(link(), [](Session& s) { return s.machine().reset_and_unlock(); });
}

ClientOperations::Done ClientOperations::soft_reset() {
  // The reset button of a halted simulated board is the hub's to press;
  // a real board's is not, and the driver refuses the reset.
  return driver_step<void>(link(), [simulated = link().simulated_machine()](Session& s) {
    if (simulated && s.machine().board_halted() && simulated->restart_halted_board()) {
      s.push_notice(machine::kNoticeInfo, i18n::text_string("carte simulée redémarrée par son bouton de remise à zéro",
                                                            "simulated board restarted by its reset button"));
      return std::expected<void, machine::CommandError>{};
    }
    return s.controller_reset();
  });
}

ClientOperations::Done ClientOperations::set_work_zero(bool x, bool y, bool z, std::uint8_t system) {
  return driver_step<void>(
      link(), [=](Session& s) { return s.machine().set_work_zero_axes(x, y, z, system); }, kCommand);
}

ClientOperations::Done ClientOperations::probe_z(ProbeZParams params) {
  return driver_step<void>(link(), [params](Session& s) { return s.machine().probe_z(params); });
}

ClientOperations::Done ClientOperations::spindle_on(double rpm, std::uint8_t direction, std::uint64_t token,
                                                    machine::ConfirmAction action) {
  return driver_step<void>(
      link(), [=](Session& s) { return s.machine().spindle_on(rpm, direction, token, action); }, kCommand);
}

ClientOperations::Done ClientOperations::spindle_coolant_off() {
  return driver_step<void>(link(), [](Session& s) { return s.machine().spindle_coolant_off(); });
}

ClientOperations::Done ClientOperations::toggle_coolant(std::uint8_t mist) {
  return driver_step<void>(link(), [mist](Session& s) { return s.machine().push_accessory_toggle(mist); });
}

ClientOperations::Done ClientOperations::vacuum(bool on) {
  return driver_step<void>(link(), [on](Session& s) { return s.machine().vacuum(on); });
}

ClientOperations::Done ClientOperations::override_step(machine::OverrideStep step) {
  return driver_step<void>(link(), [step](Session& s) { return s.machine().push_override(step); });
}

ClientOperations::Done ClientOperations::pause_job(machine::PauseMode mode) {
  // The pause of a jog is its cancel, answered once the machine has
  // stopped; a job's pause queues no line that a caller waits for.
  return driver_step<void>(link(), [mode](Session& s) { return s.pause(mode); }, Answered::OnceLinesGo);
}

ResumeCheck ClientOperations::check_resume() {
  // The dry run of the rest of the largest job against a large zone takes
  // seconds: done here, as a start's (see Session), once the offsets of a
  // zero made just before are read back.
  return operation::check_ahead<machine::CheckedResume, machine::ResumeCheckBasis>(
      link(), [](Session& s) { return s.machine().resume_check_basis(); },
      [](machine::ResumeCheckBasis& basis) { return machine::check_resume(std::move(basis)); },
      [](const machine::ResumeCheckBasis& basis) { return basis.dry_run && basis.dry_run->snapshot.offsets_changed; });
}

ClientOperations::Done ClientOperations::resume_job(std::uint64_t token, machine::ConfirmAction action,
                                                    ResumeCheck checked) {
  return operation::hand_over<void>(link(), std::move(checked),
                                    [=](Session& s, const machine::CheckedResume& resume) {
                                      return s.machine().resume_checked_job(resume, token, action);
                                    });
}

ClientOperations::Done ClientOperations::resume_job(std::uint64_t token, machine::ConfirmAction action) {
  return resume_job(token, action, check_resume());
}

ClientOperations::Done ClientOperations::abort_job() {
  return driver_step<void>(link(), [](Session& s) { return s.request_job_stop(); });
}

ClientOperations::Done ClientOperations::answer_message_box(std::uint64_t seq, bool cancel) {
  return driver_step<void>(link(), [=](Session& s) { return s.machine().answer_message_box(seq, cancel); });
}

ClientOperations::Done ClientOperations::set_synchronous_sending(bool synchronous) {
  return plain_step(link(), [synchronous](Session& s) {
    operation::change_options(s.machine(), [&](machine::MachineOptions& o) { o.synchronous_sending = synchronous; });
  });
}

ClientOperations::Done ClientOperations::set_verbose(bool on) {
  return plain_step(link(), [on](Session& s) {
    operation::change_options(s.machine(), [&](machine::MachineOptions& o) { o.verbose = on; });
  });
}

std::expected<machine::ConfirmationPrompt, LinkError> ClientOperations::ask_confirmation(
    machine::ConfirmAction action) {
  return operation::query<machine::ConfirmationPrompt>(
      link(), [action](Session& s) { return s.machine().ask_confirmation(action); });
}

std::expected<bool, LinkError> ClientOperations::confirmation_unused(std::uint64_t token) {
  return operation::query<bool>(link(), [token](Session& s) {
    return std::ranges::any_of(s.machine().confirmations().pending,
                               [token](const machine::Confirmation& entry) { return entry.token == token; });
  });
}

std::expected<preflight::PreflightReport, LinkError> ClientOperations::preflight(std::string_view gcode,
                                                                                 preflight::JobCheckRequest options) {
  return operation::on_a_copy<preflight::PreflightReport, machine::MachineSnapshot>(
      link(), [](Session& s) { return s.machine().snapshot(); },
      [&](const machine::MachineSnapshot& snapshot) { return preflight::dry_run(gcode, snapshot, options); });
}

StartCheck ClientOperations::check_job_to_start(std::string_view gcode, preflight::JobCheckRequest check) {
  // Loading and checking the largest job takes seconds: done here, against
  // a copy (see Session), taken once the offsets of a zero made just before,
  // and where a homing just answered left the machine, are reported. The
  // start counts as made before the check, so a STOP that came during it
  // cancels the start.
  return operation::check_ahead<machine::CheckedJob, machine::JobCheckBasis>(
      link(), [](Session& s) { return s.machine().job_check_basis(); },
      [&](const machine::JobCheckBasis& basis) { return machine::check_job(gcode, basis, check); },
      [](const machine::JobCheckBasis& basis) { return basis.unsettled(); });
}

std::expected<JobStarted, LinkError> ClientOperations::start_job(JobStartRequest request, StartCheck checked) {
  return operation::hand_over<JobStarted>(
      link(), std::move(checked), [request = std::move(request)](Session& s, machine::CheckedJob job) mutable {
        return s.start_job(std::move(request), std::move(job));
      });
}

std::expected<JobStarted, LinkError> ClientOperations::start_job(JobStartRequest request) {
  StartCheck checked = check_job_to_start(request.gcode, request.check);
  return start_job(std::move(request), std::move(checked));
}

}  // namespace vemro::link
