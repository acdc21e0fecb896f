// Spindle, coolant and vacuum, overrides, the tool table, card files,
// erasing controller data, message boxes, queries and project zones.
#include <cmath>
#include <string>
#include <vector>

#include "i18n/text.hpp"
#include "gcode/blank.hpp"
#include "machine/commands_accessories.hpp"
#include "machine/commands_screen.hpp"
#include "gcode/extensions.hpp"
#include "checks/keepout_check.hpp"
#include "machine/machine.hpp"
#include "checks/preflight.hpp"

namespace vemro::machine {

namespace {

std::unexpected<CommandError> refused(CommandError::Kind kind) { return std::unexpected(CommandError(kind)); }

}  // namespace

std::expected<void, CommandError> Machine::spindle_on(double speed, std::uint8_t direction, std::uint64_t token,
                                                      ConfirmAction presented) {
  if (direction != 1 && direction != 2) return refused(CommandError::InvalidValue);
  const auto s = driver::commands::spindle_s_value(speed, options_.spindle_scaling);
  if (!s) return std::unexpected(s.error());
  if (auto gate = gate_restart(); !gate) return gate;
  if (auto gate = gate_job(); !gate) return gate;
  if (auto gate = gate_idle({GrblState::Idle}); !gate) return gate;
  if (auto confirmed = consume_confirmation(token, presented, ConfirmAction::SpindleOn); !confirmed) return confirmed;
  queue_line(driver::commands::spindle_line(direction, *s), LineKind::Command);
  pump();
  return {};
}

std::expected<void, CommandError> Machine::spindle_coolant_off() {
  if (auto gate = gate_restart(); !gate) return gate;
  if (auto gate = gate_job(); !gate) return gate;
  queue_line("M5", LineKind::Command);
  queue_line("M9", LineKind::Command);
  pump();
  return {};
}

std::expected<void, CommandError> Machine::push_accessory_toggle(std::uint8_t accessory) {
  const auto byte = driver::commands::accessory_toggle_byte(accessory);
  if (!byte) return std::unexpected(byte.error());
  output_.push_back(static_cast<char>(*byte));
  return {};
}

void Machine::push_override(OverrideStep step) {
  output_.push_back(static_cast<char>(driver::commands::override_byte(step)));
}

std::expected<void, CommandError> Machine::vacuum(bool on) {
  if (!options_.vacuum_lines) return refused(CommandError::Unsupported);
  if (auto gate = gate_restart(); !gate) return gate;
  if (auto gate = gate_job(); !gate) return gate;
  if (auto gate = gate_idle({GrblState::Idle}); !gate) return gate;
  const std::vector<std::string>& lines = on ? options_.vacuum_lines->first : options_.vacuum_lines->second;
  if (auto checked = driver::commands::check_accessory_lines(lines); !checked) return checked;
  for (const std::string& line : lines) queue_line(std::string(gcode::trim_blanks(line)), LineKind::Command);
  vacuum_state_ = on ? 1 : 0;
  pump();
  return {};
}

std::expected<void, CommandError> Machine::set_tool_table_entry(std::uint32_t tool, double z) {
  auto& table = offsets_.tool_table;
  if (table.empty()) return refused(CommandError::Unsupported);
  if (tool < 1 || tool > 999 || !table.contains(tool) || !std::isfinite(z) || std::abs(z) > 500) {
    return refused(CommandError::InvalidValue);
  }
  if (auto gate = gate_restart(); !gate) return gate;
  if (auto gate = gate_job(); !gate) return gate;
  if (auto gate = gate_idle({GrblState::Idle}); !gate) return gate;
  if (probe_cycle_ || tool_setter_.sequence_active) {
    return std::unexpected(CommandError::not_idle(GrblState{GrblState::Run, 0}));
  }
  table[tool] = z;
  queue_line(driver::commands::tool_table_line(tool, z, controller_inches_), LineKind::Command);
  queue_line("$#", LineKind::Query);
  pump();
  return {};
}

std::expected<void, CommandError> Machine::run_sd_file(std::string_view raw_name, std::uint64_t token,
                                                       ConfirmAction presented) {
  const bool supported = controller_kind_ == ControllerKind::FluidNc ||
                         controller_kind_ == ControllerKind::Smoothieware ||
                         (controller_kind_ == ControllerKind::GrblHal && capabilities_.sd);
  if (!supported) return refused(CommandError::Unsupported);
  // The name goes into the line as it is: a control character or a
  // real-time byte in it would add to the controller's stream.
  const std::string_view name = gcode::trim_blanks(raw_name);
  if (!extensions::valid_file_name(name)) return refused(CommandError::InvalidValue);
  // Even a paused job: the card file would run under it.
  if (job_loaded()) return refused(CommandError::JobRunning);
  if (auto gate = gate_restart(); !gate) return gate;
  if (auto gate = gate_idle({GrblState::Idle}); !gate) return gate;
  std::string line = driver::commands::card_file_run_line(controller_kind_, name);
  if (const std::size_t enabled = enabled_zone_count(); enabled > 0) {
    ZoneCheckEnd unused;
    if (auto checked = check_zone_line(line, enabled, unused); !checked) {
      return std::unexpected(CommandError::text_of(std::move(checked.error())));
    }
  }
  if (auto confirmed = consume_confirmation(token, presented, ConfirmAction::StartJob); !confirmed) return confirmed;
  notice(kNoticeInfo, i18n::format("usinage du fichier {} depuis la carte SD du contrôleur",
                                   "machining file {} from the controller's SD card", name));
  queue_line(std::move(line), LineKind::Command);
  pump();
  return {};
}

std::expected<void, CommandError> Machine::erase_controller_data(EraseKind kind, std::uint64_t token,
                                                                 ConfirmAction presented) {
  if (auto gate = gate_restart(); !gate) return gate;
  if (auto gate = gate_job(); !gate) return gate;
  if (auto gate = gate_idle({GrblState::Idle, GrblState::Alarm}); !gate) return gate;
  if (auto confirmed = consume_confirmation(token, presented, ConfirmAction::ResetController); !confirmed) {
    return confirmed;
  }
  queue_erase(kind);
  pump();
  return {};
}

void Machine::queue_erase(EraseKind kind) {
  // Erased offsets put every work zero back on the machine zero: none of
  // them is the one the user set.
  if (kind != EraseKind::Settings) work_zero_set_ = {};
  queue_line(std::string(driver::commands::erase_line(kind)), LineKind::Command);
  queue_line("$$", LineKind::Query);
  queue_line("$#", LineKind::Query);
}

std::expected<void, CommandError> Machine::answer_message_box(std::uint64_t seq, bool cancel) {
  if (!message_box_ || message_box_->seq != seq) return std::unexpected(driver::commands::message_box_gone());
  message_box_.reset();
  queue_line(driver::commands::message_box_answer_line(seq, cancel), LineKind::Command);
  pump();
  return {};
}

std::expected<void, CommandError> Machine::request_parameters() { return gated_query("$#"); }

std::expected<void, CommandError> Machine::request_settings() { return gated_query("$$"); }

std::expected<void, CommandError> Machine::gated_query(std::string_view line) {
  if (auto gate = gate_restart(); !gate) return gate;
  if (auto gate = gate_job(); !gate) return gate;
  queue_line(std::string(line), LineKind::Query);
  pump();
  return {};
}

bool Machine::set_project_zones(std::span<const profiles::KeepOutZone> zones, bool on, double tool_diameter) {
  project_zones_ = keepout::validate_zones(zones);
  project_zones_enabled_ = on && std::isfinite(tool_diameter) && tool_diameter > 0;
  tool_diameter_ = tool_diameter;
  return project_zones_enabled_;
}

KeepOutStatus Machine::keep_out_status() const {
  KeepOutStatus status;
  const MachineSnapshot snap = snapshot();
  const keepout::ZoneSettings zones = keepout::zone_settings(snap);
  const keepout::KeepOutFrame frame = keepout::position_frame_from_modal(snap);
  status.offset_known = frame.offset_known;
  status.reference_z = frame.work_offset[2];
  status.enabled = keepout::enabled_count(zones);
  if (!has_any_zone()) return status;
  status.active = keepout::active_zones(zones);
  status.off = keepout::off_zone_labels(zones);
  if (const auto check = keepout::check_job_from_modal(snap, preflight::JobCheckRequest{})) {
    status.doubts = check->pending_texts();
    status.unconfirmed = check->unconfirmed_labels();
  }
  return status;
}

std::uint64_t Machine::enabled_zone_count() const {
  return keepout::enabled_count(keepout::zone_settings(snapshot()));
}

VacuumChannel Machine::vacuum_channel() const { return driver::commands::vacuum_channel(options_.vacuum_lines); }

std::uint8_t Machine::vacuum_state() const {
  if (!options_.vacuum_lines) return 2;
  switch (vacuum_channel()) {
    case VacuumChannel::Mist: return status_.accessories.mist ? 1 : 0;
    case VacuumChannel::Flood: return status_.accessories.flood ? 1 : 0;
    case VacuumChannel::None: break;
  }
  return vacuum_state_ == 1 ? 1 : 0;
}

double Machine::spindle_rpm_from_s(double s) const {
  return driver::commands::spindle_rpm_from_s(s, options_.spindle_scaling);
}

std::vector<std::pair<std::uint32_t, double>> Machine::tool_table() const {
  return {offsets_.tool_table.begin(), offsets_.tool_table.end()};
}

preflight::PreflightReport Machine::preflight_text(std::string_view text,
                                                   const preflight::JobCheckRequest& options) const {
  MachineSnapshot snap = snapshot();
  snap.modal.reset();
  snap.machine_position.reset();
  return preflight::dry_run(text, snap, options);
}

}  // namespace vemro::machine
