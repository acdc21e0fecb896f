#include "machine/go_to.hpp"

#include <array>
#include <cmath>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "gcode/fault_explanation.hpp"
#include "gcode/gcode_text.hpp"
#include "i18n/text.hpp"
#include "machine/command_error.hpp"

namespace vemro::go_to {

namespace {

// Positions closer than this are the same position.
constexpr double kTolerance = 1e-6;

constexpr std::array<char, 3> kAxisLetters = {'X', 'Y', 'Z'};

bool finite(const std::optional<double>& value) { return !value || std::isfinite(*value); }

std::string invalid_value() { return i18n::text_string("valeur invalide", "invalid value"); }

// The top of Z, the height of every sideways move: just under the top of
// the space, by the pull-off when it is known and worth more than the
// default. Read once the space is known.
double z_top(const machine::PositionContext& context) {
  return machine::planned_z_top(*context.space, context.homing_pull_off);
}

// The refusal of a machine that cannot move now, if any.
std::optional<std::string> machine_refusal(bool machine_coordinates, const machine::PositionContext& context) {
  using machine::GrblState;
  // Before the alarm's own text, whose unlock a halted Marlin board refuses.
  if (context.halting_alarm) return std::string(machine::diagnostics::alarm_text(context.kind, *context.halting_alarm));
  if (context.state.kind == GrblState::Alarm) {
    return i18n::text_string("la machine est en alarme : déverrouillez-la ou faites un retour à l'origine",
                             "the machine is in alarm: unlock it or home it");
  }
  // Held, it would read none of the moves until the resume, and run them then.
  if (context.state.holds()) return machine::CommandError::not_idle(context.state).text();
  if (context.state.kind != GrblState::Idle) {
    return i18n::text_string("machine occupée : attendez qu'elle soit au repos", "machine busy: wait until it is idle");
  }
  if (auto refusal = unreported_travel_refusal(context.travel.has_value(), context.kind)) return refusal;
  if (!context.homed) {
    if (context.homing_enabled) {
      return i18n::text_string(
          "faites d'abord la prise d'origine : sans elle, la course de la machine ne peut pas "
          "être contrôlée",
          "home the machine first: without it, the machine travel cannot be checked");
    }
    return i18n::text_string(
        "déplacement indisponible sans prise d'origine ($22=0) : la course de la machine ne "
        "peut pas être contrôlée",
        "move unavailable without homing ($22=0): the machine travel cannot be checked");
  }
  if (!context.machine_position) {
    return i18n::text_string("position de l'outil inconnue : attendez que la machine réponde",
                             "tool position unknown: wait for the machine to respond");
  }
  if (!context.travel) {
    return i18n::text_string("course de la machine inconnue ($130 à $132) : relisez les réglages du contrôleur",
                             "machine travel unknown ($130 to $132): read the controller settings again");
  }
  if (!context.space) return machine::unknown_space_text(context.kind);
  if (!machine_coordinates && !context.work_offset) {
    return unknown_work_offset_refusal();
  }
  return std::nullopt;
}

}  // namespace

std::string unknown_work_offset_refusal() {
  return i18n::text_string("repère pièce inconnu : attendez que la machine réponde",
                           "work coordinates unknown: wait for the machine to respond");
}

std::optional<std::string> unreported_travel_refusal(bool travel_known, machine::ControllerKind kind) {
  if (travel_known || machine::reports_travel(kind)) return std::nullopt;
  return i18n::format(
      "course de la machine inconnue : {} ne la donne pas, le déplacement ne peut pas être contrôlé : déplacez la "
      "machine par pas",
      "machine travel unknown: {} does not report it, so the move cannot be checked: jog the machine instead",
      machine::controller_kind_name(kind));
}

std::string jog_line(std::span<const std::pair<int, double>> moves, double feed) {
  std::string line = "$J=G53 G21";
  for (const auto& [axis, value] : moves) {
    line += ' ';
    line += kAxisLetters[static_cast<std::size_t>(axis)];
    gcode::append_number(line, value);
  }
  line += " F";
  gcode::append_number(line, feed);
  return line;
}

// A value past a bound as the user gave it: the usual three decimals
// where they read back as the value, else the fewest that do. Rounded,
// 0.0005 read "0.001" and 300.0001 read "300" against a top of 300, as if
// inside. A value computed from a work position (300.3 + an offset) reads
// back within a billionth of a millimetre, far below the travel's
// tolerance, so it keeps its short form.
std::string past_bound_number(double value) {
  constexpr double kReadBack = 1e-9;
  std::string text = gcode::format_number(value);
  for (int decimals = 4; decimals <= 17 && std::abs(std::strtod(text.c_str(), nullptr) - value) > kReadBack;
       ++decimals) {
    text = fmt::format("{:.{}f}", value, decimals);
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  return text;
}

std::optional<std::array<AxisBounds, 3>> travel_bounds(const machine::PositionContext& context, Travel travel) {
  if (!context.space) return std::nullopt;
  std::array<AxisBounds, 3> bounds{};
  for (std::size_t axis = 0; axis < 3; ++axis) bounds[axis] = {(*context.space)[axis].low, (*context.space)[axis].high};
  if (travel == Travel::PlannedMoves) bounds[2].top = z_top(context);
  return bounds;
}

std::optional<std::string> travel_refusal(const machine::Axes& destination, const std::array<bool, 3>& checked,
                                          const machine::PositionContext& context, Travel travel) {
  const auto bounds = travel_bounds(context, travel);
  if (!bounds) return std::nullopt;
  for (std::size_t axis = 0; axis < 3; ++axis) {
    if (!checked[axis]) continue;
    const double value = destination[axis];
    const auto [bottom, top] = (*bounds)[axis];
    if (value < bottom - kTolerance || value > top + kTolerance) {
      return i18n::format("{} hors de la course de la machine : {} mm en coordonnées machine, permis de {} à {}",
                          "{} outside the machine travel: {} mm in machine coordinates, allowed from {} to {}",
                          kAxisLetters[axis], past_bound_number(value), gcode::format_number(bottom),
                          gcode::format_number(top));
    }
  }
  return std::nullopt;
}

bool any_xy_change(const GoToTarget& target, const machine::Axes& destination, const machine::Axes& current) {
  const bool x_moves = target.x && std::abs(destination[0] - current[0]) > kTolerance;
  const bool y_moves = target.y && std::abs(destination[1] - current[1]) > kTolerance;
  return x_moves || y_moves;
}

std::expected<GoToPlan, std::string> plan_move(const GoToTarget& target, bool machine_coordinates, double feed,
                                               double z_feed, const machine::PositionContext& context) {
  // A missing coordinate is told before a bad feed, so an empty form says
  // what is missing.
  if (!finite(target.x)) return std::unexpected(invalid_value());
  if (!target.x && !target.y && !target.z) {
    return std::unexpected(i18n::text_string("aucune coordonnée saisie", "no coordinate entered"));
  }
  const bool feeds_valid = std::isfinite(feed) && feed > 0 && std::isfinite(z_feed) && z_feed > 0;
  if (!finite(target.y) || !finite(target.z) || !feeds_valid) {
    return std::unexpected(invalid_value());
  }
  if (auto refusal = machine_refusal(machine_coordinates, context)) {
    return std::unexpected(std::move(*refusal));
  }

  const machine::Axes current = *context.machine_position;
  const machine::Axes offset = machine_coordinates ? machine::Axes{} : *context.work_offset;
  const std::array<std::optional<double>, 3> given = {target.x, target.y, target.z};
  const double top_z = z_top(context);

  GoToPlan plan;
  plan.destination = current;
  for (std::size_t axis = 0; axis < 3; ++axis) {
    if (given[axis]) plan.destination[axis] = *given[axis] + offset[axis];
  }

  const std::array<bool, 3> checked = {target.x.has_value(), target.y.has_value(), target.z.has_value()};
  if (auto refusal = travel_refusal(plan.destination, checked, context)) return std::unexpected(std::move(*refusal));

  double height = current[2];
  if (any_xy_change(target, plan.destination, current)) {
    if (height < top_z - kTolerance) {
      const std::pair<int, double> raise[] = {{2, top_z}};
      plan.lines.push_back(jog_line(raise, z_feed));
      height = top_z;
    }
    std::vector<std::pair<int, double>> across;
    if (target.x) across.emplace_back(0, plan.destination[0]);
    if (target.y) across.emplace_back(1, plan.destination[1]);
    plan.lines.push_back(jog_line(across, feed));
  }
  if (target.z && std::abs(plan.destination[2] - height) > kTolerance) {
    const std::pair<int, double> down[] = {{2, plan.destination[2]}};
    plan.lines.push_back(jog_line(down, z_feed));
  } else if (!target.z) {
    plan.destination[2] = height;
  }

  if (plan.lines.empty()) {
    return std::unexpected(
        i18n::text_string("l'outil est déjà à cette position", "the tool is already at this position"));
  }
  return plan;
}

}  // namespace vemro::go_to
