// The commands that move the machine: jogs, homing, work zero, Z probing
// and go-to moves, with unlock, reset and the end of a jog.
#include <cmath>

#include "checks/keepout_check.hpp"
#include "gcode/gcode_text.hpp"
#include "gcode/grbl_codes.hpp"
#include "i18n/text.hpp"
#include "machine/commands_moves.hpp"
#include "machine/machine.hpp"
#include "machine/machine_core.hpp"

namespace vemro::machine {

namespace {

std::unexpected<CommandError> refused(CommandError::Kind kind) { return std::unexpected(CommandError(kind)); }

std::unexpected<CommandError> refused_text(std::string text) {
  return std::unexpected(CommandError::text_of(std::move(text)));
}

// A jog by a step or a continuous one. A step is checked against the
// travel of a homed machine (go_to::Travel::Jogs, the whole machine space
// of every axis); a continuous jog already ends 0.5 mm short of either end
// of that same space (continuous_jog_distance).
std::expected<void, CommandError> queue_jog(MachineCore& core, const JogStep& step, bool check_travel) {
  auto line = driver::commands::step_jog_line(step);
  if (!line) return std::unexpected(std::move(line.error()));
  if (auto gate = core.gate_restart(); !gate) return gate;
  if (auto gate = core.gate_job(); !gate) return gate;
  if (auto gate = core.gate_idle({GrblState::Idle, GrblState::Jog}); !gate) return gate;
  if (auto gate = core.gate_jog_cancel(); !gate) return gate;
  if (check_travel) {
    const std::string lines[] = {*line};
    if (auto refusal = core.travel_refusal(lines, go_to::Travel::Jogs)) return refused_text(std::move(*refusal));
  }
  if (auto checked = core.check_line_for_zones(*line); !checked) return refused_text(std::move(checked.error()));
  core.queue_line(std::move(*line), LineKind::Command);
  core.pump();
  return {};
}

}  // namespace

driver::commands::HomingFacts MachineCore::homing_facts() const {
  return {.setting_22 = view.settings().number(22),
          .kind = view.kind(),
          .build_options = view.build_options(),
          .build_info_read = startup.ever_answered("$I")};
}

std::expected<void, CommandError> Machine::jog_step(const JogStep& step) { return queue_jog(*core_, step, true); }

std::expected<void, CommandError> Machine::jog_continuous(unsigned axis, bool positive, double feed) {
  MachineCore& core = *core_;
  if (axis > 2) return refused(CommandError::InvalidValue);
  // These boards finish a jog line before they read the next one: a
  // released key could not stop the move.
  if (core.options.firmware_family == FirmwareFamily::Smoothieware ||
      core.options.firmware_family == FirmwareFamily::Duet) {
    return refused_text(
        i18n::format("{} ne sait pas arrêter un déplacement continu au relâchement : déplacez la machine par pas",
                     "{} cannot stop a continuous jog when the key is released: jog the machine by steps",
                     controller_kind_name(core.view.kind())));
  }
  auto distance = driver::commands::continuous_jog_distance(
      static_cast<int>(axis), positive, core.view.machine_space(),
      core.view.homed() || core.view.settings().soft_limits(), core.view.status().machine_position);
  if (!distance) return std::unexpected(std::move(distance.error()));
  if (core.has_any_zone()) {
    MachineSnapshot snap = core.snapshot();
    snap.tops_confirmed = true;
    snap.manual = true;
    if (auto check = keepout::check_job_from_modal(snap, preflight::JobCheckRequest{})) {
      auto allowed =
          keepout::check_jog(*check, core.zone_check_start().position, static_cast<int>(axis), positive, *distance);
      if (!allowed) return refused_text(std::move(allowed.error()));
      *distance = *allowed;
    }
  }
  JogStep step;
  step.feed = feed;
  (axis == 0 ? step.dx : axis == 1 ? step.dy : step.dz) = positive ? *distance : -*distance;
  return queue_jog(core, step, false);
}

std::expected<void, CommandError> Machine::home(std::optional<unsigned> axis) {
  MachineCore& core = *core_;
  auto line = driver::commands::homing_line(axis, core.homing_facts());
  if (!line) return std::unexpected(std::move(line.error()));
  // Smoothieware's "$H" ends its halt and homes: the way out of a halt
  // that brings the lost position back at once. Its homing of one axis is
  // a G-code line, which the halted board refuses.
  const bool homes_out_of_halt =
      !axis && core.view.halting_alarm() == code_of(GrblAlarm::SmoothiewareHalted) && *line == "$H";
  if (homes_out_of_halt && core.watch.restarting()) return std::unexpected(CommandError(CommandError::Restarting));
  if (auto gate = homes_out_of_halt ? std::expected<void, CommandError>{} : core.gate_restart(); !gate) return gate;
  if (auto gate = core.gate_job(); !gate) return gate;
  if (auto gate = core.gate_homing_in_pause(*line); !gate) return gate;
  if (auto gate = core.gate_idle({GrblState::Idle, GrblState::Alarm}); !gate) return gate;
  if (core.view.reset_to_continue()) {
    // The controller listens to nothing but a reset now.
    core.soft_reset(core.reset_byte());
    core.after_reset_lines.push_back(std::move(*line));
    return {};
  }
  core.queue_line(std::move(*line), LineKind::Command);
  core.pump();
  return {};
}

std::expected<void, CommandError> Machine::reset_and_unlock() {
  MachineCore& core = *core_;
  // Smoothieware leaves its halt by the M999 its unlock sends.
  if (core.view.halting_alarm() == code_of(GrblAlarm::SmoothiewareHalted)) {
    core.queue_line("$X", LineKind::Command);
    core.pump();
    return {};
  }
  if (auto gate = core.gate_restart(); !gate) return gate;
  if (auto gate = core.gate_job(); !gate) return gate;
  if (core.view.reset_to_continue()) {
    core.soft_reset(core.reset_byte());
    core.after_reset_lines.push_back("$X");
    core.notice(kNoticeInfo, i18n::text_string("remise à zéro puis déverrouillage", "reset, then unlock"));
    return {};
  }
  if (auto gate = core.gate_unlock(); !gate) return gate;
  core.queue_line("$X", LineKind::Command);
  core.pump();
  return {};
}

void Machine::soft_reset(std::uint8_t byte) { core_->soft_reset(byte); }

std::expected<void, CommandError> Machine::reset_controller() {
  MachineCore& core = *core_;
  if (auto gate = core.gate_halted_board(); !gate) return gate;
  core.soft_reset(core.reset_byte());
  core.jobs.end(false);
  return {};
}

std::expected<void, CommandError> Machine::set_work_zero(const WorkZeroRequest& request) {
  MachineCore& core = *core_;
  if (request.system > 5 && request.system != kActiveWorkSystem) return refused(CommandError::InvalidValue);
  const std::uint8_t system = request.system == kActiveWorkSystem ? core.view.work_system_index() : request.system;
  auto line = driver::commands::work_zero_line(request.x, request.y, request.z, system);
  if (!line) return std::unexpected(std::move(line.error()));
  if (auto gate = core.gate_restart(); !gate) return gate;
  if (auto gate = core.gate_job(); !gate) return gate;
  if (auto gate = core.gate_work_zero_in_pause(); !gate) return gate;
  if (auto gate = core.gate_idle({GrblState::Idle}); !gate) return gate;
  core.note_work_zero(*line);
  core.queue_millimetre_line(std::move(*line));
  core.queue_line("$#", LineKind::Query);
  core.pump();
  return {};
}

std::expected<void, CommandError> Machine::set_work_zero_axes(bool x, bool y, bool z, std::uint8_t system) {
  const auto zero_if = [](bool flagged) { return flagged ? std::optional<double>(0.0) : std::nullopt; };
  return set_work_zero({zero_if(x), zero_if(y), zero_if(z), system});
}

std::expected<void, CommandError> Machine::probe_z(const ProbeRequest& request) {
  MachineCore& core = *core_;
  const auto positive = [](double value) { return std::isfinite(value) && value > 0; };
  const auto not_negative = [](double value) { return std::isfinite(value) && value >= 0; };
  if (!positive(request.travel) || !positive(request.feed) || (request.slow_feed && !positive(*request.slow_feed)) ||
      !not_negative(request.backoff) || !not_negative(request.retract) || !std::isfinite(request.thickness)) {
    return refused(CommandError::InvalidValue);
  }
  if (auto gate = core.gate_restart(); !gate) return gate;
  if (auto gate = core.gate_job(); !gate) return gate;
  if (request.zero_work_system) {
    if (auto gate = core.gate_work_zero_in_pause(); !gate) return gate;
  }
  if (auto gate = core.gate_idle({GrblState::Idle}); !gate) return gate;
  if (!core.view.status().work_position) return std::unexpected(CommandError::not_idle(GrblState{}));
  // Its lines are in work coordinates, from the work Z last reported.
  if (core.work_offset_unsettled()) return refused_text(go_to::unknown_work_offset_refusal());
  // In millimetres whatever units the controller was left in: in inches
  // the probe would travel 25.4 times too far at 25 times the feed.
  std::string line = "G21 G90 G94 G38.2 Z";
  gcode::append_number(line, (*core.view.status().work_position)[2] - request.travel);
  line += " F";
  gcode::append_number(line, request.feed);
  const std::string lines[] = {line};
  if (auto refusal = core.travel_refusal(lines)) return refused_text(std::move(*refusal));
  if (auto checked = core.check_line_for_zones(line); !checked) return refused_text(std::move(checked.error()));
  core.view.forget_expected_position();
  core.queue_millimetre_line(std::move(line));
  core.probing.start_cycle(request);
  core.pump();
  return {};
}

bool Machine::stop_probing() {
  MachineCore& core = *core_;
  if (!core.probing.busy()) return false;
  // Ended first: a contact made while the feed hold slows the probe down
  // must not set off the cycle's next move or the measurement's next line.
  core.probing.end_cycle();
  core.probing.interrupt_sequence();
  core.stop_motion();
  return true;
}

std::expected<go_to::GoToPlan, CommandError> Machine::go_to_position(const go_to::GoToTarget& target,
                                                                     bool machine_coordinates, double feed,
                                                                     double z_feed) {
  MachineCore& core = *core_;
  if (auto gate = core.gate_restart(); !gate) return std::unexpected(std::move(gate.error()));
  if (auto gate = core.gate_job(); !gate) return std::unexpected(std::move(gate.error()));
  if (auto gate = core.gate_held_motion(); !gate) return std::unexpected(std::move(gate.error()));
  auto plan = go_to::plan_move(target, machine_coordinates, feed, z_feed, position_context());
  if (!plan) return refused_text(std::move(plan.error()));
  if (core.has_any_zone()) {
    auto end = core.check_lines_for_zones(plan->lines);
    if (!end) return refused_text(std::move(end.error()));
    core.view.expect(end->position, end->modal);
  }
  for (const std::string& line : plan->lines) core.queue_line(line, LineKind::Command);
  core.pump();
  return std::move(*plan);
}

void Machine::cancel_jog() { core_->cancel_jog(); }

std::expected<void, CommandError> Machine::cancel_client_jog() {
  if (auto gate = core_->gate_client_jog_cancel(); !gate) return gate;
  core_->cancel_jog();
  return {};
}

}  // namespace vemro::machine
