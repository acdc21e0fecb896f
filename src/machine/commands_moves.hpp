#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "gcode/axes.hpp"
#include "gcode/controller_kind.hpp"
#include "gcode/machine_space.hpp"
#include "machine/command_error.hpp"
#include "machine/commands_views.hpp"

namespace vemro::machine {

// A relative jog, in mm, at a feed in mm/min.
struct JogStep {
  double dx = 0;
  double dy = 0;
  double dz = 0;
  double feed = 0;
  bool operator==(const JogStep&) const = default;
};

// The work coordinate each given axis takes at the current position.
struct WorkZeroRequest {
  std::optional<double> x;
  std::optional<double> y;
  std::optional<double> z;
  std::uint8_t system = 0xFF;  // 0..5 for G54..G59; 0xFF for the active one
  bool operator==(const WorkZeroRequest&) const = default;
};

// The work system of a WorkZeroRequest that stands for the active one.
inline constexpr std::uint8_t kActiveWorkSystem = 0xFF;

}  // namespace vemro::machine

// The lines of the commands that move the machine, built and checked apart
// from the Machine so that their arithmetic can be tested on its own.
namespace vemro::driver::commands {

// "$J=G91 G21 X10 F1000": the axes moved by at least 1e-9 mm. InvalidValue
// for a feed that is not finite and positive, an offset that is not finite,
// or a line that would move no axis (every offset written as 0).
std::expected<std::string, machine::CommandError> step_jog_line(const machine::JogStep& step);

// How far a continuous jog goes: to 0.5 mm before the end of the machine
// space when the machine knows where it is (space known, homed or soft
// limits on, and a position within the space), else 100 mm. InvalidValue
// when 0.01 mm or less is left.
std::expected<double, machine::CommandError> continuous_jog_distance(
    int axis, bool positive, const std::optional<machine::MachineSpace>& space, bool limits_known,
    const std::optional<machine::Axes>& machine_position);

// "G21 G94 G10 L20 P1 X0 Y0" for the work system `system_index` (0..5): the
// values are millimetres whatever units the controller was left in.
// InvalidValue without a given axis or with a value that is not finite.
std::expected<std::string, machine::CommandError> work_zero_line(const std::optional<double>& x,
                                                                 const std::optional<double>& y,
                                                                 const std::optional<double>& z,
                                                                 std::uint8_t system_index);

// What a controller has told of its homing: $22, its kind, and for GRBL
// the letters of its build options ("[OPT:VNMH,15,128]" of "$I": H, one
// axis homes alone), or that it answered "$I" without telling them.
struct HomingFacts {
  std::optional<double> setting_22;
  machine::ControllerKind kind = machine::ControllerKind::Grbl;
  std::optional<std::string> build_options;
  bool build_info_read = false;
};

// Whether a homing, of every axis or of one (`one_axis`), may go to the
// controller: with homing off ($22 read as 0) it is refused with the
// controller's own reason, which it would answer the line with (error 5);
// one axis where the controller does not home one alone
// (single_axis_homing) with a text for the controller kind. GRBL 1.1h
// built without single-axis homing answers "$HX" with error 3 but stays in
// its homing state, where it takes no line that moves, no unlock and no
// resume: while GRBL has not told its build options yet, one axis is
// refused with ControllerUnread. While $22 is unread on another kind the
// line goes.
std::expected<void, machine::CommandError> homing_gate(bool one_axis, const HomingFacts& facts);

// "$H", or "$HX", "$HY", "$HZ" for one axis, once homing_gate lets it go;
// InvalidValue for an axis above 2.
std::expected<std::string, machine::CommandError> homing_line(std::optional<unsigned> axis, const HomingFacts& facts);

// Whether the controller homes one axis alone: not with homing off ($22
// read as 0); GRBL when its build options hold H (not when it answered "$I"
// without them); grblHAL by bit 1 of $22; FluidNC and the boards behind a
// translator always; not known until the controller has told.
machine::SingleAxisHoming single_axis_homing(const HomingFacts& facts);

}  // namespace vemro::driver::commands
