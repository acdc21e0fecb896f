// Spindle, coolant and vacuum, overrides, the tool table, card files,
// erasing controller data, message boxes, queries and project zones, and
// the files of the controller's card.
#include <cmath>
#include <string>
#include <vector>

#include "checks/keepout_check.hpp"
#include "gcode/blank.hpp"
#include "gcode/extensions.hpp"
#include "i18n/text.hpp"
#include "machine/commands_accessories.hpp"
#include "machine/commands_screen.hpp"
#include "machine/machine.hpp"
#include "machine/machine_core.hpp"

namespace vemro::machine {

namespace {

// Turns operator requests into controller traffic in two ways. Most commands pass gates on the
// restart, job and machine state, then queue text lines on the shared MachineCore and call pump;
// accessory toggles and overrides instead push a single byte straight to the sender. Commands that
// start the spindle, run a card file or erase data also consume a confirmation token, after their
// state gates. A refusal comes back as a CommandError before anything is queued. The project zones
// are only stored in the core, where they send nothing.
std::unexpected<CommandError> refused(CommandError::Kind kind) { return std::unexpected(CommandError(kind)); }

}  // namespace

std::expected<void, CommandError> Machine::spindle_on(double speed, std::uint8_t direction, std::uint64_t token,
                                                      ConfirmAction presented) {
  MachineCore& core = *core_;
  if (auto gate = core.gate_restart(); !gate) return gate;
  if (auto gate = core.gate_job(); !gate) return gate;
  if (auto gate = core.gate_idle({GrblState::Idle}); !gate) return gate;
  // The state refusals come before the number is taken, and leave it to
  // send again; a speed the spindle cannot run is refused once it is taken.
  if (auto confirmed = core.consume_confirmation(token, presented, ConfirmAction::SpindleOn); !confirmed)
    return confirmed;
  if (direction != 1 && direction != 2) return refused(CommandError::InvalidValue);
  // Conversion depends on the configured spindle scaling and can fail, so it comes before
  // queueing: a refused speed sends no line at all.
  const auto s = driver::commands::spindle_s_value(speed, core.options.spindle_scaling);
  if (!s) return std::unexpected(s.error());
  core.queue_line(driver::commands::spindle_line(direction, *s), LineKind::Command);
  core.pump();
  return {};
}

// Unlike spindle_on, this has no idle gate and needs no confirmation, so the stop is not refused
// merely because the machine is in another state than Idle. A restart or a job can still refuse
// it.
std::expected<void, CommandError> Machine::spindle_coolant_off() {
  MachineCore& core = *core_;
  if (auto gate = core.gate_restart(); !gate) return gate;
  if (auto gate = core.gate_job(); !gate) return gate;
  core.queue_line("M5", LineKind::Command);
  core.queue_line("M9", LineKind::Command);
  core.pump();
  return {};
}

// The byte bypasses the line queue, so no pump is needed, and neither a running job nor a moving
// machine is checked for here. An unknown accessory is refused before the board's state is looked
// at.
std::expected<void, CommandError> Machine::push_accessory_toggle(std::uint8_t accessory) {
  MachineCore& core = *core_;
  const auto byte = driver::commands::accessory_toggle_byte(accessory);
  if (!byte) return std::unexpected(byte.error());
  if (auto gate = core.gate_halted_board(); !gate) return gate;
  core.sender.push(static_cast<char>(*byte));
  return {};
}

std::expected<void, CommandError> Machine::push_override(OverrideStep step) {
  if (auto gate = core_->gate_halted_board(); !gate) return gate;
  core_->sender.push(static_cast<char>(driver::commands::override_byte(step)));
  return {};
}

std::expected<void, CommandError> Machine::vacuum(bool on) {
  MachineCore& core = *core_;
  if (!core.options.vacuum_lines) return refused(CommandError::Unsupported);
  if (auto gate = core.gate_restart(); !gate) return gate;
  if (auto gate = core.gate_job(); !gate) return gate;
  if (auto gate = core.gate_idle({GrblState::Idle}); !gate) return gate;
  // The configured pair holds the switch-on lines first and the switch-off lines second.
  const std::vector<std::string>& lines = on ? core.options.vacuum_lines->first : core.options.vacuum_lines->second;
  // The whole list is checked before the first line is queued, so one bad line cannot leave a
  // sequence half sent.
  if (auto checked = driver::commands::check_accessory_lines(lines); !checked) return checked;
  for (const std::string& line : lines) core.queue_line(std::string(gcode::trim_blanks(line)), LineKind::Command);
  // Records what was requested once the lines are queued; it does not wait for the controller to
  // accept them.
  core.vacuum_on = on;
  core.pump();
  return {};
}

std::expected<void, CommandError> Machine::set_tool_table_entry(std::uint32_t tool, double z) {
  MachineCore& core = *core_;
  auto& table = core.view.offsets().tool_table;
  if (table.empty()) return refused(CommandError::Unsupported);
  // Only a tool already in the reported table can be changed. The limits are inclusive: tool 999
  // at -500 mm passes if listed, while tool 1000 or a Z of 500.1 is refused. The finite test is
  // needed because NaN would pass the comparison with 500.
  if (tool < 1 || tool > 999 || !table.contains(tool) || !std::isfinite(z) || std::abs(z) > 500) {
    return refused(CommandError::InvalidValue);
  }
  if (auto gate = core.gate_restart(); !gate) return gate;
  if (auto gate = core.gate_job(); !gate) return gate;
  if (auto gate = core.gate_idle({GrblState::Idle}); !gate) return gate;
  // A probing cycle can still be busy when the idle gate passes, so it is tested separately and
  // refused as if the machine were running.
  if (core.probing.busy()) {
    return std::unexpected(CommandError::not_idle(GrblState{GrblState::Run, 0}));
  }
  // The local copy changes at once, ahead of the controller's reply; the "$#" queued after the
  // write asks for the stored values again.
  table[tool] = z;
  core.queue_millimetre_line(driver::commands::tool_table_line(tool, z));
  core.queue_line("$#", LineKind::Query);
  core.pump();
  return {};
}

std::expected<void, CommandError> Machine::run_sd_file(std::string_view raw_name, std::uint64_t token,
                                                       ConfirmAction presented) {
  MachineCore& core = *core_;
  // For grblHAL the kind is not enough: the card must also be among its capabilities.
  const bool supported = core.view.kind() == ControllerKind::FluidNc ||
                         core.view.kind() == ControllerKind::Smoothieware ||
                         (core.view.kind() == ControllerKind::GrblHal && core.view.capabilities().sd);
  if (!supported) return refused(CommandError::Unsupported);
  // The name goes into the line as it is: a control character or a
  // real-time byte in it would add to the controller's stream.
  const std::string_view name = gcode::trim_blanks(raw_name);
  if (!extensions::valid_file_name(name)) return refused(CommandError::InvalidValue);
  // Even a paused job: the card file would run under it.
  if (core.jobs.loaded()) return refused(CommandError::JobRunning);
  if (auto gate = core.gate_restart(); !gate) return gate;
  if (auto gate = core.gate_idle({GrblState::Idle}); !gate) return gate;
  std::string line = driver::commands::card_file_run_line(core.view.kind(), name);
  // The zone check works on the run line itself and comes before the token is consumed, so a zone
  // refusal leaves the confirmation unused.
  if (const std::size_t enabled = core.enabled_zone_count(); enabled > 0) {
    ZoneCheckEnd unused;
    if (auto checked = check_manual_line(line, core.snapshot(), enabled, unused); !checked) {
      return std::unexpected(CommandError::text_of(std::move(checked.error())));
    }
  }
  if (auto confirmed = core.consume_confirmation(token, presented, ConfirmAction::StartJob); !confirmed)
    return confirmed;
  core.notice(kNoticeInfo, i18n::format("usinage du fichier {} depuis la carte SD du contrôleur",
                                        "machining file {} from the controller's SD card", name));
  core.queue_line(std::move(line), LineKind::Command);
  core.pump();
  return {};
}

std::expected<void, CommandError> Machine::erase_controller_data(EraseKind kind, std::uint64_t token,
                                                                 ConfirmAction presented) {
  MachineCore& core = *core_;
  if (auto gate = core.gate_restart(); !gate) return gate;
  if (auto gate = core.gate_job(); !gate) return gate;
  // Alarm is accepted as well as Idle, so a controller locked by an alarm can still be erased.
  if (auto gate = core.gate_idle({GrblState::Idle, GrblState::Alarm}); !gate) return gate;
  if (auto confirmed = core.consume_confirmation(token, presented, ConfirmAction::ResetController); !confirmed) {
    return confirmed;
  }
  core.queue_erase(kind);
  core.pump();
  return {};
}

std::expected<void, CommandError> Machine::answer_message_box(std::uint64_t seq, bool cancel) {
  MachineCore& core = *core_;
  // The answer must match the box now open: a reply to box 4 when box 5 is showing is refused as
  // gone, as is one when none is open.
  if (!core.view.message_box() || core.view.message_box()->seq != seq)
    return std::unexpected(driver::commands::message_box_gone());
  // Closed before the answer is queued, so a second reply with the same number is refused and not
  // sent twice.
  core.view.close_message_box();
  core.queue_line(driver::commands::message_box_answer_line(seq, cancel), LineKind::Command);
  core.pump();
  return {};
}

std::expected<void, CommandError> Machine::request_parameters() { return core_->gated_query("$#"); }

std::expected<void, CommandError> Machine::request_settings() { return core_->gated_query("$$"); }

bool Machine::set_project_zones(std::span<const profiles::KeepOutZone> zones, bool on, double tool_diameter) {
  MachineCore& core = *core_;
  core.project_zones = keepout::validate_zones(zones);
  // The result can be false although `on` was true: a tool diameter of 0 or NaN keeps the zones
  // off, while 6 turns them on. The validated zones replace the earlier ones either way.
  core.project_zones_enabled = on && std::isfinite(tool_diameter) && tool_diameter > 0;
  core.tool_diameter = tool_diameter;
  return core.project_zones_enabled;
}

std::expected<void, CommandError> Machine::list_sd_files() {
  MachineCore& core = *core_;
  std::string_view query;
  switch (core.view.kind()) {
    case ControllerKind::FluidNc: query = "$SD/List"; break;
    case ControllerKind::Smoothieware: query = "$F"; break;
    case ControllerKind::GrblHal:
      // Without the card capability the query stays unset, and the command is refused below as
      // unsupported.
      if (core.view.capabilities().sd) query = "$F";
      break;
    default: break;
  }
  if (query.empty()) return std::unexpected(CommandError(CommandError::Unsupported));
  if (auto gate = core.gate_restart(); !gate) return gate;
  if (auto gate = core.gate_job(); !gate) return gate;
  if (auto gate = core.gate_idle({GrblState::Idle}); !gate) return gate;
  // Cleared only once the gates have passed, so a refused request keeps the list already shown,
  // and a new listing starts from nothing.
  core.view.clear_card_files();
  core.queue_line(std::string(query), LineKind::Query);
  core.pump();
  return {};
}

}  // namespace vemro::machine
