#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gcode/axes.hpp"
#include "gcode/controller_kind.hpp"
#include "gcode/extensions.hpp"
#include "gcode/machine_space.hpp"
#include "gcode/message_box.hpp"
#include "gcode/modal_state.hpp"
#include "gcode/offsets.hpp"
#include "gcode/status_report.hpp"
#include "machine/bridge.hpp"
#include "machine/controller_settings.hpp"
#include "machine/position_context.hpp"
#include "machine/sent_lines.hpp"

namespace vemro::machine {

// The controller as its replies describe it: the last status report, the
// parameters and parser state, the settings, what it said it is and can
// do, its homing and work zeros, and what the driver expects of it between
// two reports (where accepted manual lines leave the tool, the modal state
// after a job). It reads the reply lines it is handed and keeps the rules
// that relate them; it sends nothing and queues nothing.
class ControllerView {
 public:
  explicit ControllerView(FirmwareFamily family);

  // ---- Reading replies ----

  // Counts a received line; "ok" and "error:" acknowledge a line.
  void count_line(bool acknowledgement);
  // A status report, the text between '<' and '>'.
  void read_status_report(std::string_view inner);
  // "[G54:...]", "[PRB:...]" and the other parameter lines; none for any
  // other line, which leaves the view as it was.
  std::optional<ParameterLine> read_parameter_line(std::string_view line);
  // "[GC:...]"; false for any other or unreadable line.
  bool read_parser_state(std::string_view line);
  // "$N=value"; false when N is not a number.
  bool read_setting_line(std::string_view line);
  // FluidNC's answers to the reads of its homing configuration,
  // "$/axes/x/homing/mpos_mm=0.000" and "…/positive_direction=false"; false
  // for any other line.
  bool read_configuration_line(std::string_view line);
  // The controller answered "$I": its build options are what it told (an
  // "[OPT:" line tells them too).
  void build_info_answered() { build_info_read_ = true; }
  // "VER:..." without its brackets.
  void read_version(std::string_view text);
  // "OPT:..." without its brackets: the build option letters, the planner
  // size, and the receive buffer's size less one (64 to 16384 bytes) when
  // the line tells it.
  std::optional<std::uint64_t> read_build_options(std::string_view text);
  // "NEWOPT:", "FILE:" and "SETTING:" lines of grblHAL and FluidNC; false
  // for any other text.
  bool read_extension_line(std::string_view text);
  // The greeting of a controller that has (re)started.
  void read_greeting(std::string_view line, FirmwareFamily family);

  // ---- Events ----

  // The family of translator changed: the kind follows it, except back to
  // GRBL, where it stays what was last recognised.
  void follow_family(FirmwareFamily family);
  void recognise(ControllerKind kind) { kind_ = kind; }
  // A homing line was answered: all axes, or axis 0..2. True when this
  // made every axis homed.
  bool homing_done(std::optional<std::size_t> axis);
  // An alarm: the state is Alarm, the expected position unknown; a code
  // that loses the position clears homing and the work zeros.
  void alarm(bool loses_position);
  // The controller no longer knows where it stands (a position-losing
  // alarm, a board that restarted by itself): no axis is homed and no work
  // zero set until they are again.
  void lose_position();
  // A Marlin or Smoothieware board restarted by itself: it counts from
  // zero where it stood, so besides the position lost, its work zero stays
  // unknown until the machine is homed or every axis is zeroed again.
  void board_restarted();
  // A reset of ours: no modal state is known until the controller tells it,
  // except on a Smoothieware board, which the reset halts without
  // restarting it: its modes stay what they were.
  void reset_sent();
  void alarm_cleared() { in_alarm_ = false; }
  // The board's file is over (it ended, or the board restarted): until the
  // next report, the last one must not show it running.
  void board_file_over() { status_.board_file.reset(); }
  // "Reset to continue": the controller listens to nothing but a reset.
  void needs_reset() { reset_to_continue_ = true; }
  void reset_done() { reset_to_continue_ = false; }
  // A board halted by `alarm`: a Marlin board (60) takes nothing the hub
  // sends, only its reset button or its power brings it back, and it greets
  // again once restarted; Smoothieware (62) takes nothing but its M999
  // (the unlock), after which it reports a state other than Alarm.
  void board_halts(std::uint8_t alarm) { halting_alarm_ = alarm; }

  // ---- What sent lines change ----

  // A line the driver sent (not a job line): whether the reported work
  // offset is now stale.
  void note_sent_line(std::string_view line);
  // The controller's answer to such a line: a board behind a translator
  // takes the new offset only then, and a report made before it carries
  // the old one.
  void note_answered_line(std::string_view line);
  // The units, the distance mode and the feed mode the controller is in:
  // millimetres, absolute and feed per minute (GRBL's power-up modes) when
  // it greets, those of its "[GC:" reports, which tell what start-up lines
  // or an earlier session left, and those of each line it accepted since. A
  // line counts only once its "ok" comes: a refused line changes nothing,
  // however it was meant. So does the work system a line selects (a G55
  // typed at the console), which the controller reports only when asked:
  // a job that names none runs in it, and its zero goes to it.
  void accept_modes(const LineModes& modes);
  // A line that sets the work zero of the axes it names (G10 L2/L20, G92).
  void note_work_zero(std::string_view line);
  void set_work_zero_known(std::size_t axis) { work_zero_set_[axis] = true; }
  void forget_work_zeros() { work_zero_set_ = {}; }
  // Where lines accepted since the last report leave the tool, and its
  // modal state then; none when unknown.
  void expect(std::optional<Axes> position, std::optional<gcode::ModalState> modal);
  void forget_expectations() { expect(std::nullopt, std::nullopt); }
  void forget_expected_position() { expected_position_.reset(); }
  // The line that gives back `modes` ("G20", "G93") goes after the lines
  // that the expectations follow.
  void expect_put_back(const UserModes& modes);
  // The card listing is asked for again.
  void clear_card_files() { sd_files_.clear(); }
  void close_message_box() { message_box_.reset(); }
  // "[BOX:...]" text: a new box, the same one again, or none.
  std::optional<MessageBox> read_message_box(std::string_view text);

  // ---- Views ----

  const StatusReport& status() const { return status_; }
  GrblState state() const { return status_.state; }
  const WorkOffsets& offsets() const { return offsets_; }
  // The tool measurements write the offsets they apply.
  WorkOffsets& offsets() { return offsets_; }
  const GrblSettings& settings() const { return settings_; }
  const std::map<std::uint32_t, SettingDescription>& setting_descriptions() const { return setting_descriptions_; }
  const std::optional<gcode::ModalState>& reported_modal() const { return reported_modal_; }
  const std::optional<gcode::ModalState>& expected_modal() const { return expected_modal_; }
  // The effective modal state: expected when present, else reported.
  std::optional<gcode::ModalState> modal_state() const;
  const std::optional<Axes>& expected_position() const { return expected_position_; }
  const std::optional<std::string>& version() const { return version_; }
  // The letters of the controller's build options ("VNMH" of
  // "[OPT:VNMH,15,128]"); none until it has told them.
  const std::optional<std::string>& build_options() const { return build_options_; }
  ControllerKind kind() const { return kind_; }
  const ExtensionFlags& capabilities() const { return capabilities_; }
  const std::vector<CardFile>& sd_files() const { return sd_files_; }
  const std::optional<MessageBox>& message_box() const { return message_box_; }
  // The planner size: the larger of the reported and the seen sizes.
  std::optional<std::uint32_t> planner_blocks() const;
  // 25.4 when the controller reports in inches ($13), else 1.
  double unit_factor() const { return settings_.report_inches() ? 25.4 : 1.0; }
  // The work offset as the controller composes it from its parameters: the
  // active coordinate system, plus G92, plus the tool length offset on Z.
  std::optional<Axes> offset_from_parameters() const;
  // The same for coordinate system `system` (1..6 for G54..G59), whichever
  // is active; none while its row is unknown.
  std::optional<Axes> offset_of_system(int system) const;
  // Where the tool is, the work offset, the travel and the homing state.
  PositionContext position_context() const;
  // What the controller told of where homing puts its axes, and the space
  // it gives (none while unknown).
  SpaceFacts space_facts() const;
  std::optional<MachineSpace> machine_space() const { return vemro::machine::machine_space(space_facts()); }
  // The machine Z of the top of the travel, where it is known: on a homed
  // machine, or one whose soft limits are on, the top of the space its
  // controller told; on the boards behind a translator, which report no
  // travel, 0, where their translators put the homed top.
  std::optional<double> known_z_top() const;
  // 0..5 for G54..G59 from the reported modal state; 0 when none.
  std::uint8_t work_system_index() const;
  bool homed() const { return homed_; }
  bool position_lost() const { return position_lost_; }
  // The board restarted by itself and no homing has followed.
  bool unhomed_since_restart() const { return unhomed_since_restart_; }
  // False from a board's own restart until a homing, or a work zero set
  // again on every axis.
  bool work_zero_known() const;
  const std::array<bool, 3>& axis_homed() const { return axis_homed_; }
  const std::array<bool, 3>& work_zero_set() const { return work_zero_set_; }
  bool in_alarm() const { return in_alarm_; }
  bool reset_to_continue() const { return reset_to_continue_; }
  bool board_halted() const { return halting_alarm_.has_value(); }
  // The alarm of the halt, while the board is halted.
  std::optional<std::uint8_t> halting_alarm() const { return halting_alarm_; }
  bool inches() const { return inches_; }
  bool incremental() const { return incremental_; }
  bool inverse_time() const { return inverse_time_; }
  bool offsets_changed() const { return offsets_changed_; }
  std::uint64_t lines_received() const { return lines_received_; }
  std::uint64_t lines_at_last_report() const { return lines_at_last_report_; }
  std::uint64_t lines_at_last_ack() const { return lines_at_last_ack_; }

 private:
  // Until the controller has told its work offset (a WCO field, or its
  // "$#" parameters), a position derived from the other one would assume an
  // offset of zero that nobody read: the derived position stays unknown.
  void forget_unknown_work_position(std::string_view report);

  StatusReport status_;
  WorkOffsets offsets_;
  std::optional<gcode::ModalState> reported_modal_;
  std::optional<gcode::ModalState> expected_modal_;
  std::optional<Axes> expected_position_;
  GrblSettings settings_;
  std::map<std::uint32_t, SettingDescription> setting_descriptions_;
  std::optional<std::string> version_;
  std::optional<std::string> build_options_;
  bool build_info_read_ = false;
  std::array<FluidNcHoming, 3> fluid_homing_{};
  ControllerKind kind_ = ControllerKind::Grbl;
  ExtensionFlags capabilities_;
  std::vector<CardFile> sd_files_;
  std::optional<MessageBox> message_box_;
  std::optional<std::uint32_t> planner_blocks_reported_;
  std::optional<std::uint32_t> planner_blocks_seen_;

  bool homed_ = false;
  bool position_lost_ = false;
  bool unhomed_since_restart_ = false;
  std::array<bool, 3> axis_homed_{};
  std::array<bool, 3> work_zero_set_{};
  bool in_alarm_ = false;
  bool reset_to_continue_ = false;
  std::optional<std::uint8_t> halting_alarm_;
  bool inches_ = false;
  bool incremental_ = false;
  bool inverse_time_ = false;
  bool offsets_changed_ = false;
  std::uint32_t offset_lines_unanswered_ = 0;

  std::uint64_t lines_received_ = 0;
  std::uint64_t lines_at_last_report_ = 0;
  std::uint64_t lines_at_last_ack_ = 0;
};

}  // namespace vemro::machine
