// What the commands share: the state gates, the confirmations, the work
// zero notes, the queries; and the settings write.
#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "checks/resume.hpp"
#include "gcode/fault_explanation.hpp"
#include "gcode/grbl_codes.hpp"
#include "i18n/text.hpp"
#include "i18n/trim.hpp"
#include "machine/line_reading.hpp"
#include "machine/machine.hpp"
#include "machine/machine_core.hpp"

namespace vemro::machine {

namespace {

constexpr double kSameOffset = 0.001;  // mm, as offsets are reported

}  // namespace

std::expected<void, CommandError> MachineCore::gate_restart() const {
  if (watch.restarting()) return std::unexpected(CommandError(CommandError::Restarting));
  // A halted board reads nothing but its own way out of the halt.
  return gate_halted_board();
}

std::expected<void, CommandError> MachineCore::gate_job() const {
  if (jobs.loaded() && !jobs.paused()) return std::unexpected(CommandError(CommandError::JobRunning));
  return {};
}

std::expected<void, CommandError> MachineCore::gate_homing_in_pause(std::string_view homing) const {
  if (!jobs.loaded()) return {};
  const std::array<bool, 3>& homed = view.axis_homed();
  const bool one_axis = homing.size() == 3 && homing[2] >= 'X' && homing[2] <= 'Z';
  const bool moves_coordinates =
      one_axis ? !homed[static_cast<std::size_t>(homing[2] - 'X')] : !(homed[0] && homed[1] && homed[2]);
  // Marlin's homing drops the homed axes' work zero (their G92 shift),
  // which a job parked by a pause keeps until it resumes: it would come
  // back to the numbers of its stop point around another zero.
  const auto drops_work_zero = [&] {
    if (options.firmware_family != FirmwareFamily::Marlin || gate_work_zero_in_pause()) return false;
    const std::optional<Axes> offset = work_offset_unsettled() ? std::nullopt : view.position_context().work_offset;
    if (!offset) return true;
    for (std::size_t axis = 0; axis < 3; ++axis) {
      const bool homes = !one_axis || axis == static_cast<std::size_t>(homing[2] - 'X');
      if (homes && std::fabs((*offset)[axis]) > kSameOffset) return true;
    }
    return false;
  };
  if (!moves_coordinates && drops_work_zero()) {
    return std::unexpected(CommandError::text_of(i18n::text_string(
        "sur Marlin, la prise d'origine efface le zéro pièce (G92) des axes : le job en pause reprendrait ailleurs ; "
        "abandonnez d'abord le job, ou reprenez-le",
        "on Marlin, homing drops the work zero (G92) of the axes: the paused job would resume elsewhere; abort the "
        "job first, or resume it")));
  }
  if (!moves_coordinates) return {};
  return std::unexpected(CommandError::text_of(i18n::text_string(
      "la machine n'a pas fait sa prise d'origine : la faire maintenant déplacerait ses coordonnées, et le job en "
      "pause reprendrait ailleurs ; abandonnez d'abord le job, ou reprenez-le",
      "the machine is not homed: homing it now would move its coordinates, and the paused job would resume "
      "elsewhere; abort the job first, or resume it")));
}

std::expected<void, CommandError> MachineCore::gate_work_zero_in_pause() const {
  const std::optional<Job>& job = jobs.job();
  const auto* paused = job ? std::get_if<phase::Paused>(&job->phase) : nullptr;
  if (paused == nullptr || paused->park.marker.kind != JobMarker::PauseRequested) return {};
  return std::unexpected(CommandError::text_of(i18n::text_string(
      "le job est en pause : déplacer le zéro pièce maintenant le ferait reprendre ailleurs ; abandonnez d'abord le "
      "job, ou reprenez-le",
      "the job is paused: moving the work zero now would make it resume elsewhere; abort the job first, or resume "
      "it")));
}

std::expected<void, CommandError> MachineCore::gate_hold() const {
  if (options.firmware_family != FirmwareFamily::Duet) return {};
  // A board that restarts has dropped its file, whatever the last report
  // before the reset said.
  if (auto gate = gate_restart(); !gate) return gate;
  const std::optional<Job>& job = jobs.job();
  if (view.status().board_file || (job && job->board_file && job->board_file_started)) return {};
  return std::unexpected(CommandError::text_of(
      i18n::text_string("la carte Duet ne suspend qu'un fichier qu'elle usine (M25) : arrêtez un autre mouvement par "
                        "ARRÊT",
                        "the Duet board can only hold a file it runs (M25): stop any other move with STOP")));
}

GrblState MachineCore::state_for_gates() const {
  if (sender.homing_in_flight() || (homing_refused && homing_refused->may_be_homing)) return {GrblState::Home, 0};
  return view.state();
}

std::optional<GrblState> MachineCore::hold() const {
  const GrblState state = view.state();
  if (state.holds()) return state;
  // GRBL ignores a feed hold in alarm.
  if (!sender.feed_hold().on_its_way() || state.kind == GrblState::Alarm) return std::nullopt;
  // It holds a machine at rest at once (Hold:0); a moving one brakes first.
  return GrblState{GrblState::Hold, static_cast<std::uint8_t>(state.kind == GrblState::Idle ? 0 : 1)};
}

std::expected<void, CommandError> MachineCore::gate_held_motion() const {
  if (const auto held = hold()) return std::unexpected(CommandError::not_idle(*held));
  return {};
}

GrblState MachineCore::reading_state() const {
  const GrblState state = state_for_gates();
  if (state.kind == GrblState::Home) return state;
  return hold().value_or(state);
}

std::expected<void, CommandError> MachineCore::gate_line_read(bool moves) const {
  const GrblState state = reading_state();
  switch (line_reading(options.firmware_family, state)) {
    case LineReading::Now: return {};
    case LineReading::MovesLater:
      if (!moves) return {};
      break;
    case LineReading::Later:
    case LineReading::Never: break;
  }
  return std::unexpected(CommandError::not_idle(state));
}

std::expected<void, CommandError> MachineCore::gate_halted_board() const {
  const auto alarm = view.halting_alarm();
  if (!alarm) return {};
  return std::unexpected(CommandError::text_of(std::string(diagnostics::alarm_text(view.kind(), *alarm))));
}

std::expected<void, CommandError> MachineCore::gate_idle(std::initializer_list<GrblState::Kind> allowed) const {
  // A line taken while the machine homes would run after the search. Nor
  // has a report shown yet a feed hold on its way, which keeps a line taken
  // now for the resume, or a jog that has gone: the controller refuses what
  // needs it idle while it jogs.
  const GrblState state = with_jog_under_way(reading_state());
  if (std::find(allowed.begin(), allowed.end(), state.kind) != allowed.end()) return {};
  if (state.kind == GrblState::Alarm) return std::unexpected(CommandError(CommandError::Alarm));
  return std::unexpected(CommandError::not_idle(state));
}

std::expected<void, CommandError> MachineCore::gated_query(std::string_view line) {
  if (auto gate = gate_restart(); !gate) return gate;
  if (auto gate = gate_job(); !gate) return gate;
  if (auto gate = gate_line_read(false); !gate) return gate;
  queue_line(std::string(line), LineKind::Query);
  pump();
  return {};
}

std::expected<void, CommandError> MachineCore::consume_confirmation(std::uint64_t token, ConfirmAction presented,
                                                                    ConfirmAction expected) {
  auto taken = confirm::take(confirmations, token, presented, expected, clock);
  if (!taken) {
    notice(kNoticeWarning, i18n::text_string("commande refusée : confirmation absente, expirée ou déjà utilisée",
                                             "command refused: confirmation missing, expired or already used"));
  }
  return taken;
}

void MachineCore::note_work_zero(std::string_view line) {
  view.note_work_zero(line);
  if (resume::line_sets_work_offset(line)) probing.work_zero_moved();
}

void MachineCore::queue_erase(EraseKind kind) {
  // Erased offsets put every work zero back on the machine zero: none of
  // them is the one the user set.
  if (kind != EraseKind::Settings) view.forget_work_zeros();
  queue_line(std::string(driver::commands::erase_line(kind)), LineKind::Command);
  queue_line("$$", LineKind::Query);
  queue_line("$#", LineKind::Query);
}

std::expected<void, CommandError> Machine::write_settings(std::span<const SettingWrite> writes) {
  MachineCore& core = *core_;
  const bool valid = !writes.empty() && std::all_of(writes.begin(), writes.end(), [](const SettingWrite& w) {
    return grbl_settings::is_valid_value(w.value);
  });
  if (!valid) return std::unexpected(CommandError(CommandError::InvalidValue));
  if (auto gate = core.gate_restart(); !gate) return gate;
  if (auto gate = core.gate_job(); !gate) return gate;
  if (auto gate = core.gate_idle({GrblState::Idle, GrblState::Alarm}); !gate) return gate;

  MachineCore::SettingsWriteBatch batch;
  for (const auto& write : writes) {
    std::string line = fmt::format("${}={}", write.number, i18n::trim(write.value));
    batch.lines.push_back(line);
    core.queue_line(std::move(line), LineKind::Command);
  }
  core.settings_write = std::move(batch);
  // Read them all back: the map shows what the controller kept.
  core.queue_line("$$", LineKind::Query);
  core.pump();
  return {};
}

void MachineCore::end_settings_write() {
  const std::optional<SettingsWriteBatch> batch = std::exchange(settings_write, std::nullopt);
  if (!batch || batch->refused.empty()) return;
  std::string names;
  for (const std::string& line : batch->refused) {
    if (!names.empty()) names += ", ";
    names += line.substr(0, line.find('='));
  }
  notice(kNoticeWarning, i18n::format("{} réglage(s) sur {} non écrit(s) par le contrôleur : {} (voir les erreurs)",
                                      "{} of {} settings not written by the controller: {} (see the errors)",
                                      batch->refused.size(), batch->lines.size(), names));
}

}  // namespace vemro::machine
