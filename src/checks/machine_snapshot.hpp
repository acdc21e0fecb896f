#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "gcode/axes.hpp"
#include "gcode/controller_kind.hpp"
#include "gcode/machine_space.hpp"
#include "gcode/modal_state.hpp"
#include "profiles/keep_out_zone.hpp"

namespace vemro::machine {

// What the job checks read of a Machine, copied at the time of the call so
// that a check never reaches into the live driver.
struct MachineSnapshot {
  std::optional<Axes> travel;                       // $130..$132, all known and positive
  std::optional<MachineSpace> space;                // where homing puts each axis, once told
  std::optional<Axes> machine_position;             // of the last status report
  std::array<std::optional<Axes>, 6> work_offsets;  // G54..G59 as read with "$#"
  std::optional<Axes> reported_work_offset;         // the last WCO of a status report
  std::optional<double> max_spindle_speed;          // $30 when finite and positive
  bool project_zones_enabled = false;
  double project_tool_diameter = 0;
  std::vector<profiles::KeepOutZone> machine_zones;  // machine coordinates
  std::vector<profiles::KeepOutZone> project_zones;  // work coordinates
  std::optional<gcode::ModalState> modal;            // expected, else reported
  Axes g92_offset{};                                 // zero when not known
  double tool_length_offset = 0;                     // zero when not known
  double safe_height = 5.0;
  double stock_top = 0.0;
  bool homed = false;
  bool position_lost = false;  // an alarm lost the position and no homing followed
  bool laser_mode = false;     // $32
  bool manual_spindle = false;
  bool pause_at_tool_change = true;
  bool homing_enabled = false;          // $22
  // $22 read as 0: the machine has no homing. Unread (a board that does not
  // report it, as Duet's, or settings not read again since a restart) says
  // nothing of the machine.
  bool homing_off = false;
  bool controller_tool_change = false;  // M6 is left to the controller
  ControllerKind controller_kind = ControllerKind::Grbl;
  // A board built without a spindle, or without coolant, as its translator
  // has learned it (Marlin): M3 and M4, or M7 and M8, are unknown there.
  bool board_without_cutter = false;
  bool board_without_coolant = false;
  std::uint8_t work_system = 0;         // 0..5 for G54..G59
  std::array<bool, 3> work_zero_set{};  // X, Y, Z
  bool offsets_changed = false;         // a sent line changed offsets since the last WCO
  // Set by the caller for the lines that bring a paused job back: zone tops
  // count as taken with the current work Z zero.
  bool tops_confirmed = false;
  // Set by the caller for lines made by the hub (moves, macros, console
  // lines), not a job.
  bool manual = false;

  bool operator==(const MachineSnapshot&) const = default;
};

}  // namespace vemro::machine
