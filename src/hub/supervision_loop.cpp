#include "hub/supervision_loop.hpp"

#include <chrono>
#include <thread>

#include "hub/hub_state.hpp"
#include "i18n/text.hpp"

namespace vemro::supervision {

namespace {

constexpr std::chrono::milliseconds kTurn{50};

void save_pending_code(hub::HubState& state, const state_files::Folders& folders, const LogSink& log) {
  const auto code = state.take_pending_code();
  if (!code || state_files::save_code(folders, *code)) return;
  log(i18n::text("code d'appairage non gardé : aucun dossier d'état accessible",
                 "pairing code not kept: no state folder available"));
}

}  // namespace

void run_loop(hub::HubState& state, const state_files::Folders& folders, const std::atomic<bool>& stop,
              const LogSink& log) {
  for (bool first = true; !stop.load(); first = false) {
    if (!first) std::this_thread::sleep_for(kTurn);
    save_pending_code(state, folders, log);
    for (const auto& line : state.take_log_lines()) log(line);
  }
}

}  // namespace vemro::supervision
