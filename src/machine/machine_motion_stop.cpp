// A cancelled probing run stops the machine the way a job's controlled stop
// does: a probing move already on its way would otherwise go on to its full
// depth.
#include "i18n/text.hpp"
#include "machine/machine_core.hpp"

namespace vemro::machine {

bool MachineCore::may_be_moving() const {
  // A moving line is answered as soon as it is planned, before the report
  // that shows it running: a report older than the last answer tells
  // nothing.
  return !sender.settled() || view.state().kind != GrblState::Idle ||
         view.lines_at_last_report() <= view.lines_at_last_ack();
}

bool MachineCore::stop_motion() {
  if (motion_stop.active()) return true;
  if (watch.restarting() || (jobs.loaded() && !jobs.paused()) || !may_be_moving()) return false;
  motion_stop.begin(clock, user_modes());
  if (resets_at_once_to_stop()) {
    soft_reset(reset_byte());
    return true;
  }
  sender.push('!');
  notice(kNoticeInfo, i18n::text_string("arrêt des mouvements : maintien d'avance, puis remise à zéro",
                                        "stopping the motion: feed hold, then reset"));
  return true;
}

bool MachineCore::resets_at_once_to_stop() {
  if (options.firmware_family == FirmwareFamily::Marlin) {
    // The translator's hold only keeps back the lines not yet sent: the
    // board runs every move it has taken, and a line that waits for them
    // (M5, a dwell) keeps the hold unconfirmed, so the wait would let the
    // machine cut on until the stop's deadline. Its quick stop keeps the
    // position.
    notice(kNoticeInfo, i18n::text_string("arrêt : Marlin ne suspend pas les mouvements qu'il a déjà reçus ; son arrêt "
                                          "rapide (M410) part aussitôt",
                                          "stopping: Marlin does not hold the moves it has already taken; its quick "
                                          "stop (M410) goes at once"));
    return true;
  }
  if (gate_hold()) return false;
  notice(kNoticeWarning, i18n::text_string("arrêt des mouvements : la carte Duet n'interrompt un mouvement que par son "
                                           "arrêt d'urgence (M112), envoyé aussitôt ; elle redémarre",
                                           "stopping the motion: the Duet board ends a move only by its emergency stop "
                                           "(M112), sent at once; the board restarts"));
  return true;
}

void MachineCore::motion_stop_after_report() {
  if (motion_stop.due_after_report(view.state())) soft_reset(reset_byte());
}

void MachineCore::motion_stop_timer() {
  if (motion_stop.overdue(clock, options.pause_finish_ms)) soft_reset(reset_byte());
}

}  // namespace vemro::machine
