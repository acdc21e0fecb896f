#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "gcode/controller_kind.hpp"
#include "machine/command_error.hpp"
#include "machine/commands_views.hpp"
#include "machine/machine_options.hpp"

namespace vemro::machine {

// The real-time override commands, in the order of their bytes (0x90..0x9D
// without 0x98).
enum class OverrideStep : std::uint8_t {
  FeedReset,
  FeedPlus10,
  FeedMinus10,
  FeedPlus1,
  FeedMinus1,
  RapidFull,
  RapidHalf,
  RapidQuarter,
  SpindleReset,
  SpindlePlus10,
  SpindleMinus10,
  SpindlePlus1,
  SpindleMinus1,
};

}  // namespace vemro::machine

// The lines and bytes of the spindle, coolant, vacuum, tool table, card and
// message-box commands.
namespace vemro::driver::commands {

std::uint8_t override_byte(machine::OverrideStep step);

// 0xA0 (flood) or 0xA1 (mist); InvalidValue for any other accessory, which
// would otherwise be some other real-time command.
std::expected<std::uint8_t, machine::CommandError> accessory_toggle_byte(std::uint8_t accessory);

// The controller S value for a speed in rpm. With a usable scaling the
// speed is scaled to the controller's S range (tenths, halves away from
// zero) and may not exceed the spindle's maximum; without one S is the
// speed. InvalidValue for a speed that is not finite and positive, or an S
// of 0 or less.
std::expected<double, machine::CommandError> spindle_s_value(double speed,
                                                             const std::optional<machine::SpindleScaling>& scaling);

// The speed in rpm that a controller S value stands for.
double spindle_rpm_from_s(double s, const std::optional<machine::SpindleScaling>& scaling);

// "M3 S500" (direction 1), "M4 S500" (direction 2).
std::string spindle_line(std::uint8_t direction, double s);

// The line that plays a file of the controller's card: "$SD/Run=/a.nc" on
// FluidNC (whose "/sd" mount point is left out), "$F=name" elsewhere.
std::string card_file_run_line(machine::ControllerKind kind, std::string_view name);

// "G21 G94 G10 L1 P3 Z-12.5": the offset in millimetres, whatever units the
// controller was left in.
std::string tool_table_line(std::uint32_t tool, double z_mm);

// "M292 P0 S7": the answer to a controller's message box.
std::string message_box_answer_line(std::uint64_t seq, bool cancel);

// The refusal of an answer to a message box that is not waiting (none, or
// another number: it was answered or replaced meanwhile).
machine::CommandError message_box_gone();

// The refusal of a vacuum line, if any: each line trimmed must be sendable,
// must not start the spindle and must not be protected.
std::expected<void, machine::CommandError> check_accessory_lines(std::span<const std::string> lines);

// Flood or mist when the vacuum's on-command is the single line "M8" or
// "M7" (any case).
machine::VacuumChannel vacuum_channel(const std::optional<machine::LinePair>& vacuum_lines);

}  // namespace vemro::driver::commands
