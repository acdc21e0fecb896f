/*
 * Works out the lowest and highest machine position of three axes from what a controller has
 * reported, and the Z height that planned moves use below the top. FluidNC's ranges come from its
 * homing position and direction per axis; for the other kinds forced_origin first decides whether
 * homing sets zero where it ends, and the direction mask then picks the side. A fact that is
 * needed but absent gives no space at all rather than a guessed one.
 */
#include "gcode/machine_space.hpp"

#include <cmath>
#include <cstdint>

#include "i18n/text.hpp"

namespace vemro::machine {

namespace {

// A setting read as a bit mask: a finite, non-negative whole number.
std::optional<std::uint32_t> mask_of(const std::optional<double>& value) {
  // The range is tested before the cast, because converting a double that does not fit the integer
  // type is undefined. A fraction such as 2.5 is no mask either.
  if (!value || !std::isfinite(*value) || *value < 0 || *value > 0xFFFFFFFF || std::trunc(*value) != *value) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(*value);
}

bool has_option(const std::optional<std::string>& options, char letter) {
  return options && options->find(letter) != std::string::npos;
}

// Whether homing forces the origin where it ends; none while not told.
std::optional<bool> forced_origin(const SpaceFacts& facts) {
  switch (facts.kind) {
    case ControllerKind::Grbl:
      // GRBL 1.1 lists its build options in its "$I" answer; one that
      // answered without them was not built with the option either.
      if (!facts.build_info_read) return std::nullopt;
      return has_option(facts.build_options, 'Z');
    case ControllerKind::GrblHal:
      // Bit 3 of $22 is the setting itself; the build options tell it too.
      if (const auto homing = mask_of(facts.homing_setting)) return (*homing & 8U) != 0;
      if (!facts.build_info_read) return std::nullopt;
      return has_option(facts.build_options, 'Z');
    // Kinds without a rule here end with no space in machine_space.
    default: return std::nullopt;
  }
}

}  // namespace

std::optional<MachineSpace> machine_space(const SpaceFacts& facts) {
  if (!facts.travel) return std::nullopt;
  const Axes& travel = *facts.travel;
  MachineSpace space{};
  if (facts.kind == ControllerKind::FluidNc) {
    for (std::size_t axis = 0; axis < 3; ++axis) {
      const FluidNcHoming& homing = facts.fluid_homing[axis];
      // One incomplete axis drops the whole space, so a caller never gets a partly filled one.
      if (!homing.mpos_mm || !std::isfinite(*homing.mpos_mm) || !homing.positive_direction) return std::nullopt;
      const double mpos = *homing.mpos_mm;
      // With mpos 5 and a travel of 200, homing towards positive gives -195 to 5, towards negative
      // 5 to 205.
      space[axis] = *homing.positive_direction ? AxisSpan{mpos - travel[axis], mpos} : AxisSpan{mpos, mpos + travel[axis]};
    }
    return space;
  }
  const auto forced = forced_origin(facts);
  if (!forced) return std::nullopt;
  const auto towards_negative = mask_of(facts.homing_direction);
  // $23 matters only with a forced origin; otherwise its absence does not prevent an answer.
  if (*forced && !towards_negative) return std::nullopt;
  for (std::size_t axis = 0; axis < 3; ++axis) {
    // Bit 0 is X, bit 1 Y, bit 2 Z. With a forced origin and $23 at 3, X and Y run from 0 up and Z
    // from minus its travel to 0.
    const bool from_zero_up = *forced && ((*towards_negative >> axis) & 1U) != 0;
    space[axis] = from_zero_up ? AxisSpan{0, travel[axis]} : AxisSpan{-travel[axis], 0};
  }
  return space;
}

// The two texts name the facts that machine_space waits for, so they have to follow a change in
// what it reads.
std::string unknown_space_text(ControllerKind kind) {
  if (kind == ControllerKind::FluidNc) {
    return i18n::format(
        "{} n'a pas encore dit où la prise d'origine place chaque axe (sa configuration homing, mpos_mm et "
        "positive_direction) : la course ne peut pas être contrôlée",
        "{} has not told yet where homing puts each axis (its homing configuration, mpos_mm and "
        "positive_direction): the travel cannot be checked",
        controller_kind_name(kind));
  }
  return i18n::format(
      "{} n'a pas encore dit où la prise d'origine place chaque axe (ses options de compilation, $22 et $23) : la "
      "course ne peut pas être contrôlée",
      "{} has not told yet where homing puts each axis (its build options, $22 and $23): the travel cannot be "
      "checked",
      controller_kind_name(kind));
}

double planned_z_top(const MachineSpace& space, std::optional<double> homing_pull_off) {
  const double margin =
      homing_pull_off && std::isfinite(*homing_pull_off) && *homing_pull_off > 0.5 ? *homing_pull_off : 0.5;
  return space[2].high - margin;
}

}  // namespace vemro::machine
