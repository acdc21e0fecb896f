#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

#include "gcode/axes.hpp"

namespace vemro::machine {

// The last probe result that the controller reported.
struct ProbeResult {
  Axes position{};
  bool success = false;
  bool operator==(const ProbeResult&) const = default;
};

// The controller's parameter values, as its "$#" answer gives them, in mm.
struct WorkOffsets {
  std::array<std::optional<Axes>, 6> work_systems;  // G54..G59
  std::optional<Axes> g28;
  std::optional<Axes> g30;
  std::optional<Axes> g92;
  std::optional<double> tool_length_offset;
  std::optional<ProbeResult> probe;
  std::map<uint32_t, double> tool_table;  // tool number -> Z offset

  bool operator==(const WorkOffsets&) const = default;
};

// What one bracketed parameter line was.
struct ParameterLine {
  enum Kind : uint8_t { WorkSystem, G28, G30, G92, ToolLengthOffset, Probe, ToolTableEntry };

  Kind kind = WorkSystem;
  uint8_t work_system = 0;  // WorkSystem: 0..5 for G54..G59
  ProbeResult probe;        // Probe
  uint32_t tool = 0;        // ToolTableEntry

  bool operator==(const ParameterLine&) const = default;
};

namespace offsets {

// Reads one whole line such as "[G54:1.000,2.000,0.000]" or
// "[PRB:0,0,-5:1]" into `offsets`, scaling lengths by `unit_factor`. None,
// and `offsets` unchanged, for any other line or one with too few numbers.
std::optional<ParameterLine> parse_parameter_line(WorkOffsets& offsets, std::string_view line, double unit_factor);

}  // namespace offsets
}  // namespace vemro::machine
