#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace vemro::machine {

// How the new tool's length will be accounted for after a tool change.
enum class LengthStrategy : std::uint8_t {
  RedoZero = 0,         // no tool setter: the operator takes the Z zero again
  ToolSetter = 1,       // measure the new tool against the reference
  ProgramMeasures = 2,  // the program probes the tool itself after the change
  ToolTable = 3,        // the program applies the controller's tool table (G43 H)
};

// What the operator is told while a job waits at a tool change.
struct ToolChangeNotice {
  std::optional<double> measured_offset;  // a tool measured since the stop
  std::string title;
  std::array<std::string, 4> steps;
  std::optional<std::string> comment;  // of the program's tool-change line
  std::optional<std::string> warning;
  std::optional<std::uint32_t> tool;
  bool z_raised = false;
  bool zero_redone = false;  // the work zero was set again since the stop
  bool can_measure = false;  // a measurement on the tool setter can start now
  LengthStrategy strategy = LengthStrategy::RedoZero;

  bool operator==(const ToolChangeNotice&) const = default;
};

}  // namespace vemro::machine
