#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gcode/controller_kind.hpp"
#include "virtual/block_parser.hpp"
#include "virtual/motion_block.hpp"
#include "virtual/receive_buffer.hpp"
#include "virtual/sd_card.hpp"
#include "virtual/setting_table.hpp"
#include "virtual/sim_setup.hpp"
#include "virtual/trace_ring.hpp"
#include "virtual/vec3.hpp"

// The simulated GRBL 1.1h / grblHAL controller and the machine it moves:
// limit switches, end stops, a probe over a stock surface and a tool setter.
// It does no I/O and has no clock: bytes go in through input(), simulated
// time through run_for(), and what it answers piles up in `output`. Every
// line it writes ends with CR LF.
//
// The simulated boards that sit in front of it (Marlin, Smoothieware, Duet)
// read and adjust its record directly, the way firmware modules share the
// controller's globals, so the record's fields are public.
namespace vemro::virt {

using machine::GrblAlarm;
using machine::GrblError;

enum class CncState : uint8_t { Idle, Run, Hold, Jog, Alarm, Door, Check, Home, Sleep };

// What holds the line executor while it runs.
struct Cycle {
  enum class Kind : uint8_t { Probing, Dwell, Homing, ToolChange };
  Kind kind = Kind::Probing;
  double ms_left = 0;  // Dwell and ToolChange
  uint32_t tool = 0;   // ToolChange

  bool operator==(const Cycle&) const = default;
};

enum class BlockOutcome : uint8_t {
  Done,      // answer "ok" now
  Deferred,  // the answer comes when the dwell, tool change, probe or homing ends
  Failed,    // answer "error:" and the code
  Silent,    // an alarm was raised and answered for itself
};

struct BlockResult {
  BlockOutcome outcome = BlockOutcome::Done;
  GrblError error = GrblError::UnsupportedCommand;  // for Failed

  bool operator==(const BlockResult&) const = default;
};

struct SdProgress {
  std::string name;
  double percent = 0;
};

class CncSim {
 public:
  // The receive buffer that hosts count against, as "Bf:" and "[OPT:" tell.
  static constexpr size_t kReceiveBufferSize = 128;
  // What `rx` holds at most. A host that ignores the 128 bytes finds its
  // excess still waiting (the report then shows no free space), but only
  // up to this bound: past it the bytes are lost, as on a controller whose
  // serial buffer is full, while real-time bytes still act.
  static constexpr size_t kReceiveLimit = 64 * 1024;
  static constexpr std::string_view kGrblBanner = "Grbl 1.1h ['$' for help]";
  // The banner of the FluidNC kind (set_banner, then write_banner).
  static constexpr std::string_view kFluidNcBanner = "Grbl 3.7.8 [FluidNC v3.7.8 (wifi) '$' for help]";

  // Builds the controller and writes its greeting: Alarm with the unlock
  // message when $22 (homing) is set, else Idle.
  explicit CncSim(SimSetup setup);

  // ---- Host side ----
  // Acts on real-time bytes at once, wherever they stand; queues the rest.
  void input(std::string_view bytes);
  // Advances by simulated milliseconds; an infinite or NaN time runs until
  // nothing changes any more.
  void run_for(double ms);
  std::string take_output();
  // How many simulated ms may pass before the controller does anything of
  // its own: infinite at rest (nothing moves, waits or is owed), the time
  // left of a dwell, a tool change or a door's restore, 0 while it moves,
  // homes, probes, runs a card file or has bytes to act on or to hand out.
  double quiet_ms() const;

  // ---- Controller operations ----
  void soft_reset();
  // What a board in front does before it unlocks the core with "$X": a
  // limit hit asks for a reset first ("[MSG:Reset to continue]"), and the
  // board cannot send one through its own dialect. Without it the core
  // would read nothing more, the unlock included.
  void reset_if_required();
  // Stops all motion at once, with no alarm and no message (the other
  // boards' emergency stops and cancels).
  void abort_motion();
  // A board in front restarts (reset button, watchdog, power dip): motion
  // stops and the controller loses what it held in memory, its modes, work
  // offsets, homing and position. The carriage does not move: the position
  // reads 0,0,0 where it stands, which the carriage offset keeps, as at
  // power-up. What it writes is left in `output`.
  void restart_in_place();
  std::string state_text() const;
  // The speed the spindle actually turns at, rpm; 0 when stopped.
  double spindle_speed() const;
  void set_setting_number(uint32_t number, double value) { settings.set_number(number, value); }
  void set_banner(std::string text) { banner = std::move(text); }
  // A controller that greets as FluidNC answers as FluidNC: no grblHAL
  // lines in its build information, and its card listed and run by
  // "$SD/List" and "$SD/Run=".
  bool greets_as_fluid_nc() const { return banner.find("FluidNC") != std::string::npos; }
  // The GRBL-family firmware the core answers as: FluidNC by its banner,
  // grblHAL by its build (SimSetup::grbl), else GRBL.
  machine::ControllerKind firmware_kind() const;
  // Whether homing sets the origin where it ends: GRBL built with
  // HOMING_FORCE_SET_ORIGIN, grblHAL with bit 3 of $22.
  bool forces_origin() const;
  // Where `axis` runs in machine coordinates once homed, as the firmware
  // puts it (its soft limits): GRBL as usually built from minus the travel
  // to 0; with the origin forced, an axis homing towards negative from 0
  // to the travel; FluidNC from its mpos_mm up or down by the travel.
  struct Span {
    double low = 0;
    double high = 0;
  };
  Span machine_span(int axis) const;
  // The axis's bit in $23: it homes towards its negative end.
  bool homes_towards_negative(int axis) const { return ((settings.mask(23) >> axis) & 1) != 0; }
  // Where the limit switches of `axis` stand in the physical frame (the
  // carriage at position + carriage_offset): 0 at the top one.
  Span switch_frame(int axis) const;
  // FluidNC's fault pin: a hard stop, the steppers off at once, every axis
  // unhomed, alarm 13 until a reset.
  void trip_fault_pin();
  void write_line(std::string_view text);
  Vec3 work_position() const;
  Vec3 work_offset() const;
  std::optional<SdProgress> sd_progress() const;
  double setting_value(uint32_t number) const { return settings.value(number); }
  // Travel per axis, $130-$132, at least 1 mm.
  Vec3 travel() const;
  // The limit switch the carriage presses on `axis`: +1 the one at the top
  // of its frame (switch_frame), -1 the one at the bottom, 0 neither.
  int limit_switch(int axis) const;
  void greet();
  void write_banner();
  // An alarm of the firmware's own numbering; `critical` asks for a reset.
  void raise_alarm(std::uint8_t code, bool critical);
  void raise_alarm(GrblAlarm alarm, bool critical) { raise_alarm(machine::code_of(alarm), critical); }
  // Records the block's segment from its start to the current position.
  void record_trace(const MotionBlock& block, TraceKind kind);
  void settle_hold();
  // What the firmware says as a held cycle resumes.
  void write_resume_message();

  // ---- Lines and blocks ----
  void execute_lines();
  BlockResult execute_block(std::string_view line);
  // A block's target in machine mm; axes without a word keep planned_end.
  Vec3 block_target(const cnc::ValueWords& words, bool absolute, bool metric, bool g53) const;
  void report_offsets();
  std::string status_report();

  // ---- Motion ----
  void advance_motion(double ms);
  void queue_move(const Vec3& target, double feed, BlockKind kind, const cnc::ValueWords& words);
  // Error 33, 34 or 35 for an arc that cannot be made.
  std::expected<void, GrblError> queue_arc(const cnc::ValueWords& words, const Vec3& target, double feed,
                                           bool clockwise, double unit_factor);
  bool outside_soft_limits(const Vec3& point) const;

  // ---- Machine physics, homing and probing ----
  double surface_at(double x, double y) const;
  void start_homing(std::string_view command);
  // The machine position a homed axis takes, its carriage `pulled_off` in
  // the physical frame (0 at the switch of a positive homing).
  double homed_position(int axis, double pulled_off) const;
  // The carriage's physical place less its machine position once `axis`
  // is homed: 0 where GRBL counts down from its switch.
  double home_shift(int axis) const;
  bool start_probe(const Vec3& target, double feed, uint8_t mode);
  // Moves along the front block; false when a probe contact or a hard-limit
  // trip has ended it here.
  bool step_linear(double distance);
  void finish_block();
  void finish_probe(bool touched, bool miss_is_alarm);

  // ---- The record ----
  SimSetup setup;
  std::optional<double> door_restore_ms;
  ReceiveBuffer rx;
  std::string output;
  Planner planner;
  std::vector<double> tool_offsets;
  std::array<std::string, 2> startup_lines;
  std::string banner{kGrblBanner};
  TraceRing trace;
  std::optional<SdJob> sd_job;
  std::optional<Cycle> cycle;

  // Modal state.
  uint8_t wcs = 0;  // G54..G59
  double feed = 0;  // mm/min
  double spindle_rpm = 0;
  uint32_t tool = 0;
  gcode::Motion motion_mode = gcode::Motion::G0;
  uint8_t probe_mode = 0;  // the x of G38.x
  gcode::Plane plane = gcode::Plane::XY;
  uint8_t spindle_dir = 0;  // 0 off, 1 M3, 2 M4
  bool absolute = true;
  bool metric = true;
  bool inverse_time = false;
  bool flood = false;
  bool mist = false;

  SettingTable settings;
  Vec3 position{};  // where the controller believes it is
  // The carriage physically stands at position + carriage_offset.
  Vec3 carriage_offset{};
  Vec3 planned_end{};
  double block_travelled = 0;  // along the front block, mm
  double speed = 0;            // along the front block, mm/s
  std::array<Vec3, 6> wcs_offsets{};
  Vec3 g28{};
  Vec3 g30{};
  Vec3 g92{};
  double tlo = 0;
  Vec3 probe_position{};
  uint64_t lines_executed = 0;
  uint32_t tool_in_spindle = 0;
  uint32_t feed_override = 100;
  uint32_t rapid_override = 100;
  uint32_t spindle_override = 100;
  // The share of their speed the moves are planned with from now on: a
  // board in front that scales speeds when it plans (Smoothieware's M220).
  double planning_speed_factor = 1;
  int32_t wco_countdown = 0;
  int32_t ov_countdown = 0;
  CncState state = CncState::Idle;
  uint8_t substate = 0;
  bool reset_required = false;
  bool probe_succeeded = false;
  bool spindle_stopped = false;
  bool door_open = false;
  bool resume_pending = false;
  bool suppress_ok = false;
  std::array<bool, 3> homed{};
  std::array<bool, 3> homing_axes{};

 private:
  void cancel_jog();

  // Block execution pieces, in the order a block runs through them.
  struct BlockModes;
  BlockModes block_modes(const cnc::ParsedBlock& block) const;
  // The checks made before the block changes anything.
  std::optional<GrblError> refuse_block(const cnc::ParsedBlock& block, const BlockModes& modes) const;
  // Feed, speed, tool, spindle, coolant and the modal groups.
  std::optional<GrblError> apply_block_modes(const cnc::ParsedBlock& block, const BlockModes& modes);
  bool start_tool_change(const cnc::ParsedBlock& block);
  // G4, G10, G28/G30 and G92; a result ends the block.
  std::optional<BlockResult> run_non_modal(const cnc::ParsedBlock& block, const BlockModes& modes, bool& deferred);
  std::optional<GrblError> set_offsets(const cnc::ParsedBlock& block, const BlockModes& modes);
  // The move of the block's axis words; a result ends the block.
  std::optional<BlockResult> run_motion(const cnc::ParsedBlock& block, const BlockModes& modes);
  void run_program_flow(const cnc::ParsedBlock& block, bool check_mode);

  // Line executor pieces.
  bool executor_blocked() const;
  bool line_must_wait(std::string_view cleaned) const;
  void execute_dollar(std::string_view command);
  // "$", "$G", "$C", "$X" and jogs, taken in any state; false for others.
  bool execute_any_state_command(std::string_view command);
  // The "$" commands taken in Idle or Alarm only.
  void execute_idle_command(std::string_view command);
  void list_card_files(std::string_view folder);
  // "$RST=$", "$RST=#" or "$RST=*".
  void erase_data(std::string_view command);
  bool execute_sd_line();
  void start_sd_file(std::string_view name);
  void jog(std::string_view block);
  void store_startup_line(std::string_view command);
  void store_setting(std::string_view command);
  // FluidNC's "$/axes/x/homing/mpos_mm" and "…/positive_direction".
  void read_configuration_item(std::string_view command);
  void write_modal_report();
  void write_build_info();
  void answer(const BlockResult& result);

  // Motion pieces.
  bool motion_forbidden() const;
  bool holding() const;
  // Empties the planner and ends the cycle where the machine stands.
  void stop_planner();
  // stop_planner, and no held-back "ok" is owed any more.
  void clear_motion();
  void end_program_modes();
  void record_front_partial();
  MachineLimits read_limits() const;

  double active_tool_length() const;
  bool probe_touching() const;
  // Millimetres, or inches when $13 asks for them.
  double report_unit_factor() const;
  // x,y,z divided by the factor, three decimals each.
  static std::string triple_text(const Vec3& value, double factor);
  void write_ok_unless_suppressed();
};

// True when the core has nothing planned, no whole line waiting to be read
// and no cycle: what a board waits for before it homes or answers M400.
bool core_at_rest(const CncSim& core);

}  // namespace vemro::virt
