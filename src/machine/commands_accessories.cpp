/*
 * Builds the bytes and command lines for overrides, accessories, the spindle, card files, the tool
 * table and message boxes. Nothing here sends anything: callers get text, a byte or a refusal.
 * Spindle speeds pass through spindle_s_value before spindle_line, and spindle_rpm_from_s converts
 * back for the same scaling. Vacuum lines from the profile are screened separately by
 * check_accessory_lines.
 */
#include "machine/commands_accessories.hpp"

#include <array>
#include <cmath>

#include "gcode/blank.hpp"
#include "gcode/gcode_lines.hpp"
#include "gcode/gcode_text.hpp"
#include "i18n/text.hpp"
#include "machine/commands_screen.hpp"

namespace vemro::driver::commands {

using machine::CommandError;

namespace {

// Indexed by OverrideStep, so the order must follow that enum. The values skip 0x98, which is why
// a table is used rather than an addition: step 7 is 0x97 but step 8 is 0x99.
constexpr std::array<std::uint8_t, 13> kOverrideBytes = {0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96,
                                                         0x97, 0x99, 0x9A, 0x9B, 0x9C, 0x9D};

std::unexpected<CommandError> invalid() { return std::unexpected(CommandError(CommandError::InvalidValue)); }

bool usable(const std::optional<machine::SpindleScaling>& scaling) {
  return scaling && std::isfinite(scaling->max_rpm) && scaling->max_rpm > 0 && std::isfinite(scaling->max_s) &&
         scaling->max_s > 0;
}

}  // namespace

std::uint8_t override_byte(machine::OverrideStep step) {
  // The remainder keeps any step value inside the table; 13 would wrap round to the first entry.
  return kOverrideBytes[static_cast<std::size_t>(step) % kOverrideBytes.size()];
}

std::expected<std::uint8_t, CommandError> accessory_toggle_byte(std::uint8_t accessory) {
  if (accessory > 1) return invalid();
  return static_cast<std::uint8_t>(0xA0 | accessory);
}

// With usable scaling the speed is in rpm and is converted; without it the number goes out as the
// S value itself, with no upper limit.
std::expected<double, CommandError> spindle_s_value(double speed,
                                                    const std::optional<machine::SpindleScaling>& scaling) {
  if (!std::isfinite(speed) || speed <= 0) return invalid();
  double s = speed;
  if (usable(scaling)) {
    if (speed > scaling->max_rpm + 1e-9) {
      return std::unexpected(CommandError::text_of(
          i18n::format("vitesse au-delà de celle de la broche : {} tr/min au plus",
                       "speed beyond that of the spindle: {} rpm at most", gcode::format_number(scaling->max_rpm))));
    }
    // Rounded to one decimal: 10000 rpm with a maximum of 24000 rpm at S1000 gives 416.67, sent as
    // 416.7.
    s = std::round(speed / scaling->max_rpm * scaling->max_s * 10) / 10;
  }
  // Rounding can bring a very low speed down to zero: 1 rpm on that same scale gives 0.04, then 0.
  // It is refused rather than sent as S0.
  if (!(s > 0)) return invalid();
  return s;
}

double spindle_rpm_from_s(double s, const std::optional<machine::SpindleScaling>& scaling) {
  if (!usable(scaling)) return s;
  // The rounding is not undone: S416.7 on the scale above reads back as 10000.8 rpm.
  return s / scaling->max_s * scaling->max_rpm;
}

std::string spindle_line(std::uint8_t direction, double s) {
  // Any direction other than 2 gives M3, 0 included, so a stop must not be asked for through this
  // function.
  std::string line = direction == 2 ? "M4 S" : "M3 S";
  gcode::append_number(line, s);
  return line;
}

std::string card_file_run_line(machine::ControllerKind kind, std::string_view name) {
  if (kind != machine::ControllerKind::FluidNc) return "$F=" + std::string(name);
  // Removes three characters, not four, to keep the leading slash: "/sd/job.nc" becomes "/job.nc".
  if (name.starts_with("/sd/")) name.remove_prefix(3);
  return "$SD/Run=" + std::string(name);
}

std::string tool_table_line(std::uint32_t tool, double z_mm) {
  // G21 makes Z millimetres whatever units were in force. G21 and G94 are modal, so they stay in
  // force after this line.
  std::string line = "G21 G94 G10 L1 P" + std::to_string(tool) + " Z";
  gcode::append_number(line, z_mm);
  return line;
}

std::string message_box_answer_line(std::uint64_t seq, bool cancel) {
  return "M292 P" + std::string(cancel ? "1" : "0") + " S" + std::to_string(seq);
}

CommandError message_box_gone() {
  return CommandError::text_of(
      i18n::text_string("ce message du contrôleur n'attend plus de réponse : il a déjà reçu une réponse "
                        "ou a été remplacé",
                        "this controller message is no longer waiting for an answer: it was already answered "
                        "or replaced"));
}

// Stops at the first line refused and says why; an empty list passes. The checks see each line
// trimmed, but the caller's strings are left unchanged.
std::expected<void, CommandError> check_accessory_lines(std::span<const std::string> lines) {
  for (const std::string& raw : lines) {
    const std::string_view line = gcode::trim_blanks(raw);
    if (!sendable_line(line)) return invalid();
    if (gcode::line_starts_spindle(line)) {
      return std::unexpected(CommandError::text_of(
          i18n::text_string("la commande de l'aspiration démarrerait la broche : corrigez-la dans le profil de la "
                            "machine",
                            "the vacuum command would start the spindle: fix it in the machine profile")));
    }
    if (auto screened = refuse_protected_lines(line); !screened) {
      return std::unexpected(CommandError::text_of(std::move(screened.error())));
    }
  }
  return {};
}

machine::VacuumChannel vacuum_channel(const std::optional<machine::LinePair>& vacuum_lines) {
  // Only the first list of the pair is looked at, and it must be exactly one bare command: "M8
  // S1", "M08" or two lines all give None.
  if (!vacuum_lines || vacuum_lines->first.size() != 1) return machine::VacuumChannel::None;
  const std::string_view line = vacuum_lines->first.front();
  if (line == "M7" || line == "m7") return machine::VacuumChannel::Mist;
  if (line == "M8" || line == "m8") return machine::VacuumChannel::Flood;
  return machine::VacuumChannel::None;
}

}  // namespace vemro::driver::commands
