#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace vemro::machine {

// The Z probing cycle: its first move is sent by the probing command, the
// rest follows from the controller's probe results.
struct ProbeRequest {
  std::optional<double> slow_feed;               // mm/min; present for a two-pass cycle
  double travel = 0;                             // mm
  double feed = 0;                               // mm/min
  double backoff = 0;                            // mm, the retract before the second pass
  double thickness = 0;                          // mm, the Z given to the work zero
  double retract = 0;                            // mm, the final retract
  std::optional<std::uint8_t> zero_work_system;  // 0..5 for G54..G59; none measures only
  bool operator==(const ProbeRequest&) const = default;
};

struct ProbeCycle {
  ProbeRequest request;
  bool second_pass_done = false;
};

// Tool length measurement against the fixed tool setter.
struct ToolSetterState {
  std::optional<double> reference_contact_z;  // machine Z of the reference tool
  std::optional<double> tool_contact_z;       // machine Z of the last tool measured
  std::optional<double> tool_offset;          // last tool relative to the reference
  std::optional<std::string> last_line;       // last compensation line sent
  std::uint64_t tool_generation = 0;
  std::uint64_t reference_count = 0;  // tool_generation when the reference was taken
  double base_offset = 0;             // tool length offset in force at the reference
  std::uint64_t work_zero_count = 0;
  std::uint64_t tool_measure_count = 0;
  std::optional<std::uint32_t> table_tool;  // measuring for the tool table
  std::optional<double> tlo_to_restore;     // after a controller reset
  // The measurement sequence: lines still to send, one probing move at a time.
  std::deque<std::string> sequence;
  bool sequence_active = false;
  bool awaiting_probe = false;
};

}  // namespace vemro::machine
