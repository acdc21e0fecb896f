#pragma once

#include <array>
#include <optional>
#include <string>

#include "gcode/axes.hpp"
#include "gcode/controller_kind.hpp"

// Where a GRBL-family controller puts each axis's machine coordinates once
// homed. GRBL 1.1h as usually built counts every axis from minus its travel
// to 0, whichever way it homes. Built with HOMING_FORCE_SET_ORIGIN ("Z"
// among its build options), and grblHAL with bit 3 of $22, the homed
// position is 0 and an axis homing towards negative (its bit in $23) runs
// from 0 to its travel. FluidNC sets each axis from its configuration: its
// homing mpos_mm M and direction give [M, M + travel] towards negative,
// [M - travel, M] towards positive.
namespace vemro::machine {

// The lowest and highest machine position of one axis.
struct AxisSpan {
  double low = 0;
  double high = 0;
  bool operator==(const AxisSpan&) const = default;
};

using MachineSpace = std::array<AxisSpan, 3>;

// One axis of FluidNC's homing configuration, as its "$/axes/x/homing/…"
// reads answered.
struct FluidNcHoming {
  std::optional<double> mpos_mm;
  std::optional<bool> positive_direction;
  bool operator==(const FluidNcHoming&) const = default;
};

// What the controller has told that decides its space.
struct SpaceFacts {
  ControllerKind kind = ControllerKind::Grbl;
  std::optional<Axes> travel;                 // $130..$132, all finite and positive
  bool build_info_read = false;               // "$I" answered
  std::optional<std::string> build_options;   // the letters of its "[OPT:"
  std::optional<double> homing_setting;       // $22
  std::optional<double> homing_direction;     // $23
  std::array<FluidNcHoming, 3> fluid_homing;  // FluidNC only

  bool operator==(const SpaceFacts&) const = default;
};

// The space the facts give; none while the controller has not told enough
// to know it (its build information, its homing configuration), and on the
// boards behind a translator, which report no travel.
std::optional<MachineSpace> machine_space(const SpaceFacts& facts);

// Why a controller of the GRBL family that reports its travel has no known
// space, in the language of the moment: "{kind} has not told yet where …".
std::string unknown_space_text(ControllerKind kind);

// The machine Z of moves the hub plans across (a go-to, a saved position,
// a park): under the top of Z by the homing pull-off ($27) when it is
// finite and above 0.5 mm, else by 0.5 mm, clear of the switch.
double planned_z_top(const MachineSpace& space, std::optional<double> homing_pull_off);

}  // namespace vemro::machine
