// The commands that move the machine: jogs, homing, work zero, Z probing
// and go-to moves, with unlock and reset.
#include <cmath>

#include "i18n/text.hpp"
#include "machine/commands_moves.hpp"
#include "gcode/gcode_text.hpp"
#include "checks/keepout_check.hpp"
#include "machine/machine.hpp"

namespace vemro::machine {

namespace {

std::unexpected<CommandError> refused(CommandError::Kind kind) { return std::unexpected(CommandError(kind)); }

std::unexpected<CommandError> refused_text(std::string text) {
  return std::unexpected(CommandError::text_of(std::move(text)));
}

}  // namespace

std::uint8_t Machine::reset_byte() const {
  return options_.firmware_family == FirmwareFamily::Marlin ? 0x19 : 0x18;
}

std::expected<void, CommandError> Machine::jog_step(const JogStep& step) {
  auto line = driver::commands::step_jog_line(step);
  if (!line) return std::unexpected(std::move(line.error()));
  if (auto gate = gate_restart(); !gate) return gate;
  if (auto gate = gate_job(); !gate) return gate;
  if (auto gate = gate_idle({GrblState::Idle, GrblState::Jog}); !gate) return gate;
  if (auto checked = check_line_for_zones(*line); !checked) return refused_text(std::move(checked.error()));
  queue_line(std::move(*line), LineKind::Command);
  pump();
  return {};
}

std::expected<void, CommandError> Machine::jog_continuous(unsigned axis, bool positive, double feed) {
  if (axis > 2) return refused(CommandError::InvalidValue);
  // These boards finish a jog line before they read the next one: a
  // released key could not stop the move.
  if (options_.firmware_family == FirmwareFamily::Smoothieware ||
      options_.firmware_family == FirmwareFamily::Duet) {
    return refused_text(i18n::format(
        "{} ne sait pas arrêter un déplacement continu au relâchement : déplacez la machine par pas",
        "{} cannot stop a continuous jog when the key is released: jog the machine by steps",
        controller_kind_name(controller_kind_)));
  }
  auto distance = driver::commands::continuous_jog_distance(static_cast<int>(axis), positive, settings_.travel(),
                                                            homed_ || settings_.soft_limits(),
                                                            status_.machine_position);
  if (!distance) return std::unexpected(std::move(distance.error()));
  if (has_any_zone()) {
    MachineSnapshot snap = snapshot();
    snap.tops_confirmed = true;
    snap.manual = true;
    if (auto check = keepout::check_job_from_modal(snap, preflight::JobCheckRequest{})) {
      auto allowed = keepout::check_jog(*check, zone_check_start().position, static_cast<int>(axis), positive,
                                        *distance);
      if (!allowed) return refused_text(std::move(allowed.error()));
      *distance = *allowed;
    }
  }
  JogStep step;
  step.feed = feed;
  (axis == 0 ? step.dx : axis == 1 ? step.dy : step.dz) = positive ? *distance : -*distance;
  return jog_step(step);
}

std::expected<void, CommandError> Machine::home(std::optional<unsigned> axis) {
  auto line = driver::commands::homing_line(axis, settings_.number(22), controller_kind_);
  if (!line) return std::unexpected(std::move(line.error()));
  if (auto gate = gate_restart(); !gate) return gate;
  if (auto gate = gate_job(); !gate) return gate;
  if (auto gate = gate_idle({GrblState::Idle, GrblState::Alarm}); !gate) return gate;
  if (reset_to_continue_) {
    // The controller listens to nothing but a reset now.
    soft_reset(reset_byte());
    after_reset_lines_.push_back(std::move(*line));
    return {};
  }
  queue_line(std::move(*line), LineKind::Command);
  pump();
  return {};
}

std::expected<void, CommandError> Machine::reset_and_unlock() {
  if (auto gate = gate_restart(); !gate) return gate;
  if (auto gate = gate_job(); !gate) return gate;
  if (reset_to_continue_) {
    soft_reset(reset_byte());
    after_reset_lines_.push_back("$X");
    notice(kNoticeInfo, i18n::text_string("remise à zéro puis déverrouillage", "reset, then unlock"));
    return {};
  }
  queue_line("$X", LineKind::Command);
  pump();
  return {};
}

void Machine::reset_controller() {
  soft_reset(reset_byte());
  end_job(false);
}

std::uint8_t Machine::work_system_index() const {
  if (!reported_modal_) return 0;
  const int system = reported_modal_->work_system;
  return system >= 1 && system <= 6 ? static_cast<std::uint8_t>(system - 1) : 0;
}

std::expected<void, CommandError> Machine::set_work_zero(const WorkZeroRequest& request) {
  if (request.system > 5 && request.system != kActiveWorkSystem) return refused(CommandError::InvalidValue);
  const std::uint8_t system = request.system == kActiveWorkSystem ? work_system_index() : request.system;
  auto line = driver::commands::work_zero_line(request.x, request.y, request.z, system);
  if (!line) return std::unexpected(std::move(line.error()));
  if (auto gate = gate_restart(); !gate) return gate;
  if (auto gate = gate_job(); !gate) return gate;
  if (auto gate = gate_idle({GrblState::Idle}); !gate) return gate;
  note_work_zero(*line);
  queue_line(std::move(*line), LineKind::Command);
  queue_line("$#", LineKind::Query);
  pump();
  return {};
}

std::expected<void, CommandError> Machine::set_work_zero_axes(bool x, bool y, bool z, std::uint8_t system) {
  const auto zero_if = [](bool flagged) { return flagged ? std::optional<double>(0.0) : std::nullopt; };
  return set_work_zero({zero_if(x), zero_if(y), zero_if(z), system});
}

std::expected<void, CommandError> Machine::probe_z(const ProbeRequest& request) {
  const auto positive = [](double value) { return std::isfinite(value) && value > 0; };
  const auto not_negative = [](double value) { return std::isfinite(value) && value >= 0; };
  if (!positive(request.travel) || !positive(request.feed) || (request.slow_feed && !positive(*request.slow_feed)) ||
      !not_negative(request.backoff) || !not_negative(request.retract) || !std::isfinite(request.thickness)) {
    return refused(CommandError::InvalidValue);
  }
  if (auto gate = gate_restart(); !gate) return gate;
  if (auto gate = gate_job(); !gate) return gate;
  if (auto gate = gate_idle({GrblState::Idle}); !gate) return gate;
  if (!status_.work_position) return std::unexpected(CommandError::not_idle(GrblState{}));
  // In millimetres whatever units the controller was left in: in inches
  // the probe would travel 25.4 times too far at 25 times the feed.
  std::string line = "G21 G90 G38.2 Z";
  gcode::append_number(line, (*status_.work_position)[2] - request.travel);
  line += " F";
  gcode::append_number(line, request.feed);
  if (auto checked = check_line_for_zones(line); !checked) return refused_text(std::move(checked.error()));
  expected_position_.reset();
  queue_line(std::move(line), LineKind::Command);
  probe_cycle_ = ProbeCycle{request, false};
  pump();
  return {};
}

PositionContext Machine::position_context() const {
  PositionContext context;
  context.machine_position = status_.machine_position;
  // A line sent since the last reported offset may have moved the work
  // zero: the old offset would place the target wrong.
  if (!offsets_changed_) {
    if (status_.work_offset) {
      context.work_offset = status_.work_offset;
    } else if (status_.machine_position && status_.work_position) {
      const Axes& m = *status_.machine_position;
      const Axes& w = *status_.work_position;
      context.work_offset = Axes{m[0] - w[0], m[1] - w[1], m[2] - w[2]};
    }
  }
  context.travel = settings_.travel();
  context.homing_pull_off = settings_.homing_pull_off();
  context.state = status_.state;
  context.homed = homed_;
  context.homing_enabled = settings_.homing_enabled();
  return context;
}

std::expected<go_to::GoToPlan, CommandError> Machine::go_to_position(const go_to::GoToTarget& target,
                                                                      bool machine_coordinates, double feed,
                                                                      double z_feed) {
  if (auto gate = gate_restart(); !gate) return std::unexpected(std::move(gate.error()));
  if (auto gate = gate_job(); !gate) return std::unexpected(std::move(gate.error()));
  auto plan = go_to::plan_move(target, machine_coordinates, feed, z_feed, position_context());
  if (!plan) return refused_text(std::move(plan.error()));
  if (has_any_zone()) {
    auto end = check_lines_for_zones(plan->lines);
    if (!end) return refused_text(std::move(end.error()));
    expected_position_ = end->position;
    expected_modal_ = end->modal;
  }
  for (const std::string& line : plan->lines) queue_line(line, LineKind::Command);
  pump();
  return std::move(*plan);
}

SingleAxisHoming Machine::single_axis_homing() const {
  return driver::commands::single_axis_homing(settings_.number(22), controller_kind_);
}

}  // namespace vemro::machine
