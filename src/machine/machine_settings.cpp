// The state gates that commands share, and the settings write.
#include <algorithm>
#include <fmt/format.h>

#include "i18n/trim.hpp"
#include "machine/machine.hpp"

namespace vemro::machine {

std::expected<void, CommandError> Machine::gate_restart() const {
  if (restarting()) return std::unexpected(CommandError(CommandError::Restarting));
  return {};
}

std::expected<void, CommandError> Machine::gate_job() const {
  if (job_loaded() && !job_paused()) return std::unexpected(CommandError(CommandError::JobRunning));
  return {};
}

std::expected<void, CommandError> Machine::gate_idle(
    std::initializer_list<GrblState::Kind> allowed) const {
  const GrblState state = status_.state;
  if (std::find(allowed.begin(), allowed.end(), state.kind) != allowed.end()) return {};
  if (state.kind == GrblState::Alarm) return std::unexpected(CommandError(CommandError::Alarm));
  return std::unexpected(CommandError::not_idle(state));
}

std::expected<void, CommandError> Machine::write_settings(std::span<const SettingWrite> writes) {
  const bool valid = !writes.empty() && std::all_of(writes.begin(), writes.end(), [](const SettingWrite& w) {
    return grbl_settings::is_valid_value(w.value);
  });
  if (!valid) return std::unexpected(CommandError(CommandError::InvalidValue));
  if (auto gate = gate_restart(); !gate) return gate;
  if (auto gate = gate_job(); !gate) return gate;
  if (auto gate = gate_idle({GrblState::Idle, GrblState::Alarm}); !gate) return gate;

  for (const auto& write : writes) {
    queue_line(fmt::format("${}={}", write.number, i18n::trim(write.value)), LineKind::Command);
  }
  // Read them all back: the map shows what the controller kept.
  queue_line("$$", LineKind::Query);
  pump();
  return {};
}

}  // namespace vemro::machine
