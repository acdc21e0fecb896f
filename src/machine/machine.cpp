#include "machine/machine.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

namespace vemro::machine {

namespace {

// Numbers every Machine of the process, so that two machines never share
// confirmation tokens.
std::atomic<std::uint64_t> next_instance_number{1};

ControllerKind kind_of_family(FirmwareFamily family, ControllerKind current) {
  switch (family) {
    case FirmwareFamily::Smoothieware: return ControllerKind::Smoothieware;
    case FirmwareFamily::Marlin: return ControllerKind::Marlin;
    case FirmwareFamily::Duet: return ControllerKind::Duet;
    case FirmwareFamily::Grbl: break;
  }
  return current;
}

}  // namespace

Machine::Machine(MachineOptions options, BridgeFactory make_bridge)
    : options_(std::move(options)), make_bridge_(std::move(make_bridge)) {
  controller_kind_ = kind_of_family(options_.firmware_family, ControllerKind::Grbl);
  if (make_bridge_) bridge_ = make_bridge_(options_.firmware_family);
  instance_number_ = next_instance_number.fetch_add(1, std::memory_order_relaxed);
  confirmations_.instance_number = instance_number_;
}

Machine::~Machine() = default;

void Machine::set_options(MachineOptions options) {
  const bool family_changed = options.firmware_family != options_.firmware_family;
  options_ = std::move(options);
  if (!family_changed) return;
  bridge_ = make_bridge_ ? make_bridge_(options_.firmware_family) : nullptr;
  controller_kind_ = kind_of_family(options_.firmware_family, controller_kind_);
}

std::vector<MachineEvent> Machine::take_events() { return std::exchange(events_, {}); }

void Machine::notice(std::uint8_t level, std::string text) { notices_.push(level, std::move(text)); }

std::optional<gcode::ModalState> Machine::modal_state() const {
  return expected_modal_ ? expected_modal_ : reported_modal_;
}

std::optional<std::uint32_t> Machine::planner_blocks() const {
  if (planner_blocks_reported_ && planner_blocks_seen_) {
    return std::max(*planner_blocks_reported_, *planner_blocks_seen_);
  }
  return planner_blocks_reported_ ? planner_blocks_reported_ : planner_blocks_seen_;
}

MachineSnapshot Machine::snapshot() const {
  MachineSnapshot snapshot;
  snapshot.travel = settings_.travel();
  snapshot.machine_position = status_.machine_position;
  snapshot.work_offsets = offsets_.work_systems;
  snapshot.reported_work_offset = status_.work_offset;
  snapshot.max_spindle_speed = settings_.spindle_max();
  snapshot.project_zones_enabled = project_zones_enabled_;
  snapshot.project_tool_diameter = tool_diameter_;
  snapshot.machine_zones = options_.zones;
  snapshot.project_zones = project_zones_;
  snapshot.modal = modal_state();
  if (offsets_.g92) snapshot.g92_offset = *offsets_.g92;
  snapshot.tool_length_offset = offsets_.tool_length_offset.value_or(0.0);
  snapshot.safe_height = options_.safe_height;
  snapshot.stock_top = options_.stock_top;
  snapshot.homed = homed_;
  snapshot.position_lost = position_lost_;
  snapshot.laser_mode = settings_.laser_mode();
  snapshot.manual_spindle = options_.manual_spindle;
  snapshot.pause_at_tool_change = options_.stop_on_m6;
  snapshot.homing_enabled = settings_.homing_enabled();
  snapshot.controller_tool_change = options_.tool_change_m6 && capabilities_.tc;
  snapshot.controller_kind = controller_kind_;
  if (snapshot.modal && snapshot.modal->work_system >= 1 && snapshot.modal->work_system <= 6) {
    snapshot.work_system = static_cast<std::uint8_t>(snapshot.modal->work_system - 1);
  }
  snapshot.work_zero_set = work_zero_set_;
  snapshot.offsets_changed = offsets_changed_;
  return snapshot;
}

}  // namespace vemro::machine
