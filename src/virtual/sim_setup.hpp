#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "virtual/sd_card.hpp"
#include "virtual/vec3.hpp"

namespace vemro::virt {

// A tool setter: a disc of `radius` around (x, y), in the machine
// coordinates of the homed machine, whose top is at `top`.
struct ToolSetterDisc {
  double x = 0;
  double y = 0;
  double top = 0;
  double radius = 0;

  bool operator==(const ToolSetterDisc&) const = default;
};

// How the firmware of a simulated Marlin board was configured. Each
// command that a build lacks is answered "Unknown command", as the
// firmware's own dispatch has no case for it. M0 and M1 (a display or host
// prompts) are in no build simulated here. The defaults are the shipped
// configuration, a printer's.
struct MarlinBuild {
  // SPINDLE_FEATURE or LASER_FEATURE: M3, M4 and M5.
  bool cutter = false;
  // COOLANT_CONTROL: M7, M8 and M9.
  bool coolant = false;
  // CNC_WORKSPACE_PLANES: G17, G18 and G19.
  bool workspace_planes = false;
  // A bed probe with G38_PROBE_TARGET: G38.2 to G38.5, and G30 probes the
  // bed where the tool stands.
  bool probe = false;
  // INCH_MODE_SUPPORT: G20 (G21 is taken, and does nothing, in every build).
  bool inch_mode = false;
  // CNC_COORDINATE_SYSTEMS: G53 and G54-G59 exist.
  bool cnc_coordinate_systems = false;
  // EMERGENCY_PARSER: M112, M410 and M108 act as they arrive, ahead of the
  // lines before them; without it they wait their turn in the command
  // queue, behind a line waiting for room in the planner or for its moves
  // to end.
  bool emergency_parser = false;
  // COREXY: M114 counts the steps of motors A and B.
  bool core_xy = false;
  // SDSUPPORT: a card reader. The board's own menu runs a file of the
  // card (SimSetup::sd_files), and M27 tells whether one runs.
  bool sd_card = false;

  // As CNC users build it: a spindle, coolant and workspace planes, and a
  // touch plate wired as the probe.
  static constexpr MarlinBuild cnc() {
    return {.cutter = true, .coolant = true, .workspace_planes = true, .probe = true};
  }

  bool operator==(const MarlinBuild&) const = default;
};

// What the GRBL-family firmware of the core was built as, where the
// firmware put the machine space elsewhere or answer otherwise. The core
// greets as FluidNC when its banner says so (CncSim::set_banner).
struct GrblBuild {
  // grblHAL: bit 3 of $22 forces the origin at the homed position, its
  // build information has lines of its own, and an empty "[MSG:]" clears
  // its message after a homing and after a resume.
  bool grbl_hal = false;
  // GRBL 1.1h compiled with HOMING_FORCE_SET_ORIGIN ("Z" among the build
  // options): the homed position is 0 and an axis that homes towards its
  // negative end runs from 0 to +travel.
  bool homing_force_set_origin = false;
  // FluidNC's `mpos_mm` of each axis's homing: the machine position of the
  // homed axis, from which its travel runs up (homing towards negative) or
  // down (towards positive).
  Vec3 homing_mpos{};

  bool operator==(const GrblBuild&) const = default;
};

// What a simulated controller is built with; kept whole for its life.
// Lengths are machine millimetres.
struct SimSetup {
  double stock_top = 0;  // Z of the stock surface that the probe touches
  std::optional<ToolSetterDisc> tool_setter;
  bool atc_fitted = false;
  double tool_change_ms = 0;  // one automatic tool change
  uint32_t atc_slots = 0;
  std::vector<std::pair<uint32_t, std::string>> settings;  // over the built-in defaults
  std::vector<SdFile> sd_files;
  std::vector<std::pair<uint32_t, double>> tool_lengths;  // tool number, length offset
  // Where the carriage physically stands against the controller's zero at
  // power-up: an unhomed machine is not where it believes it is.
  Vec3 initial_carriage_offset{};
  size_t planner_size = 15;  // blocks the planner holds
  MarlinBuild marlin;        // read by a Marlin board in front
  GrblBuild grbl;

  bool operator==(const SimSetup&) const = default;
};

}  // namespace vemro::virt
