#pragma once

#include <optional>
#include <span>
#include <string>

#include "gcode/offsets.hpp"
#include "machine/probe_state.hpp"

namespace vemro::machine {

struct MachineCore;

// The probing the driver runs itself, driven by the controller's probe
// results: the Z probing cycle (a second, slow touch, the work zero, the
// retract) and the tool length measurement on the fixed tool setter (the
// reference tool, then each new tool against it, applied as a work zero
// shift, a dynamic tool length offset or a tool table entry).
class Probing {
 public:
  explicit Probing(MachineCore& core) : core_(core) {}

  const std::optional<ProbeCycle>& cycle() const { return cycle_; }
  const ToolSetterState& setter() const { return setter_; }

  // A probing cycle or a measurement runs.
  bool busy() const { return cycle_.has_value() || setter_.sequence_active; }
  void start_cycle(const ProbeRequest& request) { cycle_ = ProbeCycle{request, false}; }
  void end_cycle() { cycle_.reset(); }

  // The measurement of the reference tool (forgetting the previous one), of
  // a new tool against it, or of a tool for the controller's tool table.
  void forget_reference();
  void measure_new_tool() { ++setter_.tool_generation; }
  void measure_for_table(std::optional<std::uint32_t> tool) { setter_.table_tool = tool; }
  // Queues the measuring lines up to the first probing move.
  void start_sequence(std::span<const std::string> lines);
  void interrupt_sequence();

  // A new tool is in the spindle.
  void tool_changed() { ++setter_.tool_generation; }
  // The work zero moved: lengths measured against it no longer hold.
  void work_zero_moved();

  // The controller's "[PRB:...]" answer to a probing move of ours.
  void on_probe_result(const ProbeResult& probe);
  // The controller restarted: the dynamic tool length offset it forgot is
  // put back once it is idle.
  void controller_restarted();
  // An idle report with nothing else under way: what a restart took away.
  void restore_after_restart();

 private:
  void apply_setter_contact(double contact_z);
  void continue_cycle(const ProbeResult& probe);
  void feed_sequence();

  MachineCore& core_;
  std::optional<ProbeCycle> cycle_;
  ToolSetterState setter_;
};

}  // namespace vemro::machine
