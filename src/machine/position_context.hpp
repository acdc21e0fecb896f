#pragma once

#include <cstdint>
#include <optional>

#include "gcode/axes.hpp"
#include "gcode/controller_kind.hpp"
#include "gcode/machine_space.hpp"
#include "gcode/status_report.hpp"

namespace vemro::machine {

// What position checks and go-to moves read of a Machine: where the tool is,
// where the work zero lies and how far the machine may travel, copied at
// the time of the call.
struct PositionContext {
  std::optional<Axes> machine_position;  // of the last status report
  // The reported offset, else MPos - WPos; unknown while a sent line has
  // changed offsets and no new offset was reported.
  std::optional<Axes> work_offset;
  std::optional<Axes> travel;             // $130..$132
  // Where homing puts each axis (ControllerView::machine_space); none
  // while the controller has not told it.
  std::optional<MachineSpace> space;
  std::optional<double> homing_pull_off;  // $27 when finite
  GrblState state;
  ControllerKind kind = ControllerKind::Grbl;
  bool homed = false;           // every axis homed
  bool homing_enabled = false;  // $22 a finite non-zero number
  // The alarm of a halted board (Marlin 60, Smoothieware 62), which takes
  // no move until its own way out.
  std::optional<std::uint8_t> halting_alarm;

  bool operator==(const PositionContext&) const = default;
};

}  // namespace vemro::machine
