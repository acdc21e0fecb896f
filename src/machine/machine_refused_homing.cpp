// A controller that refused a homing line and stayed in its homing state is
// brought out of it by a reset, once it stands still.
#include <utility>

#include "i18n/text.hpp"
#include "machine/machine_core.hpp"

namespace vemro::machine {

namespace {

// Home, or the hold GRBL makes of it at a feed hold, which never completes.
bool homing_state(GrblState state) {
  return state.kind == GrblState::Home || (state.kind == GrblState::Hold && state.sub_state == 1);
}

}  // namespace

void MachineCore::leave_refused_homing() {
  if (!homing_refused) return;
  const GrblState state = view.state();
  if (!homing_state(state)) {
    homing_refused.reset();
    return;
  }
  // A search that runs reports a feed; one of ours still in flight is its
  // own, and a reset under way brings it out already.
  if (view.status().feed > 0 || sender.homing_in_flight() || watch.restarting()) return;
  const std::string line = std::exchange(homing_refused, std::nullopt)->line;
  notice(kNoticeWarning,
         i18n::format("le contrôleur a refusé « {} » mais reste dans son état de prise d'origine ({}), où il ne prend ni "
                      "déplacement, ni déverrouillage, ni reprise : remise à zéro pour l'en sortir",
                      "the controller refused “{}” but stays in its homing state ({}), where it takes no move, no "
                      "unlock and no resume: reset to bring it out",
                      line, state.to_text()));
  soft_reset(reset_byte());
}

}  // namespace vemro::machine
