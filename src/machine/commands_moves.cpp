/*
 * Builds the jog, work-zero and homing lines, and decides beforehand whether the request can be
 * sent at all. Each function works only from its arguments, and hands back either the finished
 * text or distance, or a CommandError. Homing goes through three layers: homing_line checks the
 * axis, homing_gate applies the refusals, and single_axis_homing interprets what the controller
 * has told. The jog and work-zero lines name their own units, so they do not depend on the
 * controller's modal state.
 */
#include "machine/commands_moves.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include "base/saturating_cast.hpp"
#include "gcode/fault_explanation.hpp"
#include "gcode/gcode_text.hpp"
#include "gcode/grbl_codes.hpp"
#include "i18n/text.hpp"

namespace vemro::driver::commands {

using machine::CommandError;
using machine::ControllerKind;
using machine::SingleAxisHoming;

namespace {

// Offsets below this do not move an axis.
constexpr double kLeastMove = 1e-9;

std::unexpected<CommandError> invalid() { return std::unexpected(CommandError(CommandError::InvalidValue)); }

// Also writes the feed word, since F has the same form: a blank, the letter, the number.
void append_axis(std::string& line, char letter, double value) {
  line += ' ';
  line += letter;
  gcode::append_number(line, value);
}

// $22 is a bit mask; a value that is not a whole non-negative number is
// taken as the controller would store it.
std::uint64_t as_mask(double value) { return base::saturating_cast<std::uint64_t>(value); }

// An unread value is not zero: homing counts as off only once the controller has said so.
bool finite_zero(const std::optional<double>& value) { return value && std::isfinite(*value) && *value == 0; }

}  // namespace

std::expected<std::string, CommandError> step_jog_line(const machine::JogStep& step) {
  const bool finite = std::isfinite(step.dx) && std::isfinite(step.dy) && std::isfinite(step.dz);
  // An offset that the line would write as 0 moves nothing.
  const auto moves_axis = [](double d) { return std::abs(d) >= kLeastMove && gcode::format_number(d) != "0"; };
  // One axis that really moves is enough. A tiny offset beside it may still be written as 0, which
  // moves nothing because the jog is relative (G91).
  const bool moves = moves_axis(step.dx) || moves_axis(step.dy) || moves_axis(step.dz);
  if (!std::isfinite(step.feed) || step.feed <= 0 || !finite || !moves) return invalid();
  std::string line = "$J=G91 G21";
  if (std::abs(step.dx) >= kLeastMove) append_axis(line, 'X', step.dx);
  if (std::abs(step.dy) >= kLeastMove) append_axis(line, 'Y', step.dy);
  if (std::abs(step.dz) >= kLeastMove) append_axis(line, 'Z', step.dz);
  append_axis(line, 'F', step.feed);
  return line;
}

std::expected<double, CommandError> continuous_jog_distance(int axis, bool positive,
                                                            const std::optional<machine::MachineSpace>& space,
                                                            bool limits_known,
                                                            const std::optional<machine::Axes>& machine_position) {
  // Checked before the cast, since the index goes straight into the position and the space.
  if (axis < 0 || axis > 2) return invalid();
  const auto index = static_cast<std::size_t>(axis);
  // The ends are where the controller puts the axis; a position outside
  // them says the machine is not where its space assumes.
  if (!space || !limits_known || !machine_position) return 100.0;
  const double p = (*machine_position)[index];
  const machine::AxisSpan span = (*space)[index];
  // The 0.001 mm of tolerance keeps a position reported a hair beyond an end from counting as a
  // lost machine.
  if (p > span.high + 0.001 || p < span.low - 0.001) return 100.0;
  // The distance has no sign; the direction stays with the caller. With a span of -300 to 0 and
  // the axis at -100, it is 99.5 going up and 199.5 going down.
  const double distance = positive ? span.high - p - 0.5 : p - span.low - 0.5;
  // Written as a negation so that a NaN distance is refused too. At -0.4 with the end at 0, 0.4 -
  // 0.5 is negative and there is no room to jog.
  if (!(distance > 0.01)) return invalid();
  return distance;
}

std::expected<std::string, CommandError> work_zero_line(const std::optional<double>& x, const std::optional<double>& y,
                                                        const std::optional<double>& z, std::uint8_t system_index) {
  if (!x && !y && !z) return invalid();
  for (const auto* value : {&x, &y, &z}) {
    if (*value && !std::isfinite(**value)) return invalid();
  }
  // The index counts from 0 and P from 1: G54 is index 0 and P1, G59 is index 5 and P6. The index
  // is not checked here, so kActiveWorkSystem must be resolved to a real system before the call.
  std::string line = "G21 G94 G10 L20 P" + std::to_string(system_index + 1);
  if (x) append_axis(line, 'X', *x);
  if (y) append_axis(line, 'Y', *y);
  if (z) append_axis(line, 'Z', *z);
  return line;
}

std::expected<void, CommandError> homing_gate(bool one_axis, const HomingFacts& facts) {
  // Tested before the single-axis question, so that a one-axis request with homing off gets the
  // controller's reason and not the text about its kind.
  if (finite_zero(facts.setting_22)) {
    return std::unexpected(
        CommandError::text_of(std::string(machine::diagnostics::error_text(code_of(machine::GrblError::HomingDisabled)))));
  }
  if (!one_axis) return {};
  switch (single_axis_homing(facts)) {
    case SingleAxisHoming::No:
      return std::unexpected(CommandError::text_of(machine::single_axis_homing_refusal(facts.kind)));
    case SingleAxisHoming::Unknown:
      // Only GRBL is held back while unknown; a grblHAL whose $22 is unread passes and answers for
      // itself.
      if (facts.kind == ControllerKind::Grbl) return std::unexpected(CommandError(CommandError::ControllerUnread));
      break;
    case SingleAxisHoming::Yes: break;
  }
  return {};
}

std::expected<std::string, CommandError> homing_line(std::optional<unsigned> axis, const HomingFacts& facts) {
  // Also keeps the index within kLines below.
  if (axis && *axis > 2) return invalid();
  if (auto gate = homing_gate(axis.has_value(), facts); !gate) return std::unexpected(std::move(gate.error()));
  if (!axis) return std::string("$H");
  static constexpr const char* kLines[] = {"$HX", "$HY", "$HZ"};
  return std::string(kLines[*axis]);
}

SingleAxisHoming single_axis_homing(const HomingFacts& facts) {
  if (finite_zero(facts.setting_22)) return SingleAxisHoming::No;
  switch (facts.kind) {
    case ControllerKind::FluidNc:
    case ControllerKind::Smoothieware:
    case ControllerKind::Marlin:
    case ControllerKind::Duet: return SingleAxisHoming::Yes;
    case ControllerKind::GrblHal:
      if (!facts.setting_22 || !std::isfinite(*facts.setting_22)) return SingleAxisHoming::Unknown;
      // Bit 1 has the value 2: $22=3 gives 3 & 2 = 2, so Yes, while $22=1 gives 0, so No.
      return (as_mask(*facts.setting_22) & 2) != 0 ? SingleAxisHoming::Yes : SingleAxisHoming::No;
    case ControllerKind::Grbl: break;
  }
  // Known options decide by themselves; build_info_read matters only when there are none, to tell
  // "answered without them" from "not asked or not answered yet".
  if (facts.build_options) {
    return facts.build_options->find('H') != std::string::npos ? SingleAxisHoming::Yes : SingleAxisHoming::No;
  }
  return facts.build_info_read ? SingleAxisHoming::No : SingleAxisHoming::Unknown;
}

}  // namespace vemro::driver::commands
