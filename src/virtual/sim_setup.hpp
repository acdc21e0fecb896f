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

// How the firmware of a simulated Marlin board was configured; as shipped,
// both off.
struct MarlinBuild {
  // CNC_COORDINATE_SYSTEMS: G53 and G54-G59 exist.
  bool cnc_coordinate_systems = false;
  // COREXY: M114 counts the steps of motors A and B.
  bool core_xy = false;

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
