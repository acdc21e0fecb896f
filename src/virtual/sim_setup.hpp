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

// A tool setter: a disc of `radius` around (x, y) whose top is at `top`.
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

  bool operator==(const SimSetup&) const = default;
};

}  // namespace vemro::virt
