/*
 * Turns an alarm or error number, or a startup line that moves the machine, into an explanation
 * with a title, a cause, recovery actions and steps in the user's language. An alarm number is
 * read together with the controller kind, because one number can mean different things on
 * different controllers. describe_alarm joins the pieces: alarm_row gives the title and actions,
 * alarm_steps the steps and alarm_text the cause, to which the context may add a note. Errors go
 * through error_text, which takes no controller kind. No state is kept between calls.
 */
#include "gcode/fault_explanation.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "gcode/grbl_codes.hpp"
#include "i18n/text.hpp"

namespace vemro::machine {
namespace {

using enum RecoveryAction;

// FluidNC's own meaning of an alarm number, where it has one.
std::optional<FluidNcAlarm> fluid_nc_alarm(ControllerKind kind, uint8_t code) {
  // The kind is tested before the number, because grblHAL uses the same two numbers for other
  // alarms. A FluidNC number outside these two gives none and is then handled like any other
  // controller's.
  if (kind != ControllerKind::FluidNc) return std::nullopt;
  if (code == code_of(FluidNcAlarm::HomingAmbiguousSwitch)) return FluidNcAlarm::HomingAmbiguousSwitch;
  if (code == code_of(FluidNcAlarm::HardStop)) return FluidNcAlarm::HardStop;
  return std::nullopt;
}

// Alarms 10 to 18 are grblHAL's; FluidNC gives 12 and 13 meanings of its
// own. Other controllers may use the numbers differently, so they are not
// explained for them.
bool explained_alarm(ControllerKind kind, uint8_t code) {
  // Numbers outside 10 to 18 pass for each kind, even those without a text, which alarm_text then
  // answers with its default. Inside the range, alarm 10 passes for grblHAL and fails for GRBL,
  // while 12 passes for both grblHAL and FluidNC, with different texts.
  return code < code_of(GrblAlarm::EmergencyStop) || code > code_of(GrblAlarm::HomingConfiguration) ||
         kind == ControllerKind::GrblHal || fluid_nc_alarm(kind, code);
}

std::string_view fluid_nc_alarm_text(FluidNcAlarm alarm) {
  switch (alarm) {
    case FluidNcAlarm::HomingAmbiguousSwitch:
      return i18n::text(
          "retour à l'origine raté : un fin de course était déjà enclenché au départ, le contrôleur ne sait pas lequel. "
          "La position est perdue : remise à zéro, dégagez l'axe du fin de course, puis refaites le retour à l'origine "
          "($H)",
          "homing failed: a limit switch was already engaged at the start, and the controller cannot tell which. The "
          "position is lost: reset, move the axis off the switch, then home the machine again ($H)");
    case FluidNcAlarm::HardStop:
      return i18n::text(
          "arrêt net sur une broche de défaut : moteurs coupés, aucun axe n'est plus référencé et la position est "
          "perdue. Corrigez le défaut, remise à zéro, puis refaites le retour à l'origine ($H)",
          "hard stop from a fault pin: the motors are off, no axis is homed any more and the position is lost. Clear "
          "the fault, reset, then home the machine again ($H)");
  }
  // The switch covers both alarms that fluid_nc_alarm can return, so this is reached only by a
  // value that is neither.
  return {};
}

// One alarm's title in both languages, with what the user can do about it. The titles view string
// literals, so a row can be returned and moved freely; the language is picked later, in
// describe_alarm. The order of the actions is kept in the explanation, except where describe_alarm
// adapts them to Smoothieware.
struct AlarmRow {
  std::string_view title_fr;
  std::string_view title_en;
  std::vector<RecoveryAction> actions;
  bool position_lost;
};

// The fault-panel row of an alarm; none for those without one of their own.
std::optional<AlarmRow> alarm_row(ControllerKind kind, uint8_t code) {
  // FluidNC's two alarms lie in grblHAL's range. Without this branch they would reach the grblHAL
  // test below and come back with no row, losing their title and the mark that the position is
  // lost.
  if (const auto fluid = fluid_nc_alarm(kind, code)) {
    if (*fluid == FluidNcAlarm::HardStop) return AlarmRow{"Arrêt sur défaut", "Hard stop on a fault", {SoftReset, Home}, true};
    return AlarmRow{"Prise d'origine ratée", "Homing failed", {SoftReset, Home}, true};
  }
  // These rows apply whatever the kind. A number without a case here goes on to the grblHAL rows
  // below.
  switch (static_cast<GrblAlarm>(code)) {
    case GrblAlarm::HardLimit:
      return AlarmRow{"Fin de course atteint", "Limit switch triggered", {SoftReset, Home}, true};
    case GrblAlarm::SoftLimit:
      // The position is kept here, so an unlock after the reset is enough. The hard limit above
      // loses it and asks for homing instead.
      return AlarmRow{"Hors des limites de la machine", "Outside the machine limits", {SoftReset, Unlock}, false};
    case GrblAlarm::ResetDuringMotion:
      // The reset has already happened, so it is not offered again. Homing comes first because
      // steps were probably lost.
      return AlarmRow{"Remise à zéro pendant un mouvement", "Reset during motion", {Home, Unlock}, true};
    case GrblAlarm::ProbeAlreadyInContact:
      // Unlocking comes before jogging and probing because GRBL refuses motion while it is in
      // alarm. The position is not lost, so homing is not offered.
      return AlarmRow{"Sonde déjà en contact", "Probe already in contact", {Unlock, JogAway, RetryProbe}, false};
    case GrblAlarm::ProbeNoContact:
      return AlarmRow{"Palpage sans contact", "Probing found no contact", {Unlock, JogAway, RetryProbe}, false};
    case GrblAlarm::HomingReset:
    case GrblAlarm::HomingDoorOpen:
    case GrblAlarm::HomingPullOffFailed:
    case GrblAlarm::HomingSwitchNotFound:
      // Four homing alarms share this row because the remedy is the same; alarm_text tells them
      // apart in the cause.
      return AlarmRow{"Prise d'origine ratée", "Homing failed", {SoftReset, Home}, true};
    // The list of actions is empty on purpose: the board needs its reset button or a power cycle,
    // as alarm_steps explains, and no recovery action can do that.
    case GrblAlarm::MarlinHalted: return AlarmRow{"Carte Marlin arrêtée", "Marlin board halted", {}, true};
    case GrblAlarm::MarlinStopped: return AlarmRow{"Carte Marlin stoppée", "Marlin board stopped", {Unlock}, false};
    case GrblAlarm::SmoothiewareHalted:
      return AlarmRow{"Smoothieware à l'arrêt", "Smoothieware halted", {Unlock, Home}, true};
    case GrblAlarm::DuetEmergencyStop:
      // The board is expected to restart, as alarm_steps tells, so neither a reset nor an unlock
      // is offered. Homing is, since the position is gone.
      return AlarmRow{"Arrêt d'urgence de la carte Duet", "Duet board emergency stop", {Home}, true};
    default: break;
  }
  // The two rows below carry grblHAL meanings, which the same numbers from another kind must not
  // get. Alarm 10 from plain GRBL therefore has no row, and describe_alarm titles it by its
  // number.
  if (kind != ControllerKind::GrblHal) return std::nullopt;
  if (static_cast<GrblAlarm>(code) == GrblAlarm::EmergencyStop)
    return AlarmRow{"Arrêt d'urgence", "Emergency stop", {SoftReset}, false};
  if (static_cast<GrblAlarm>(code) == GrblAlarm::HomingRequired)
    return AlarmRow{"Prise d'origine obligatoire", "Homing required", {Home}, false};
  // Other grblHAL alarms, such as a motor fault, end here without a row, yet alarm_text still
  // explains their cause.
  return std::nullopt;
}

// Takes each step in the current language and keeps their order, which matters because the steps
// are meant to be followed one after the other. The result holds its own strings, so it does not
// depend on the pairs passed in.
std::vector<std::string> both(std::initializer_list<std::pair<std::string_view, std::string_view>> steps) {
  std::vector<std::string> out;
  for (const auto& [fr, en] : steps) out.emplace_back(i18n::text(fr, en));
  return out;
}

std::vector<std::string> alarm_steps(uint8_t code) {
  // Takes no controller kind, so a case may be added here only for a number that has a single
  // meaning. FluidNC's two alarms have no case and get an empty list; their advice is in the cause
  // text.
  switch (static_cast<GrblAlarm>(code)) {
    case GrblAlarm::ProbeAlreadyInContact:
      return both({
          {"Arrêtez la broche si elle tourne.", "Stop the spindle if it is running."},
          {"Vérifiez que la pince n'est pas posée sur la plaque et que le câble n'est pas en court-circuit.",
           "Check that the clip is not resting on the plate and that the cable is not shorted."},
          {"Dégagez l'outil de la plaque (quelques millimètres).",
           "Move the tool away from the plate (a few millimeters)."},
          {"Déverrouillez, puis relancez le palpage.", "Unlock, then restart probing."},
      });
    case GrblAlarm::ProbeNoContact:
      return both({
          {"Vérifiez que la sonde est branchée et la pince posée sur l'outil.",
           "Check that the probe is connected and the clip is on the tool."},
          {"Rapprochez l'outil de la plaque ou allongez la distance de recherche.",
           "Move the tool closer to the plate or increase the search distance."},
          {"Déverrouillez, puis relancez le palpage.", "Unlock, then restart probing."},
      });
    case GrblAlarm::MarlinHalted:
      return both({
          {"Appuyez sur le bouton de remise à zéro de la carte (ou coupez puis remettez le courant).",
           "Press the board's reset button (or switch the power off and on again)."},
          {"Attendez que Vemro retrouve la carte, puis refaites le retour à l'origine.",
           "Wait until Vemro finds the board again, then home the machine again."},
      });
    case GrblAlarm::SmoothiewareHalted:
      return both({
          {"Cherchez ce qui a arrêté la carte (ARRÊT, fin de course, erreur) et supprimez-en la cause.",
           "Find what halted the board (STOP, limit switch, error) and clear its cause."},
          {"Déverrouillez la machine (M999) : la carte ne reprend rien d'autre avant.",
           "Unlock the machine (M999): the board takes nothing else before."},
          {"Refaites le retour à l'origine avant tout mouvement : la position a pu être perdue.",
           "Home the machine again before any move: the position may be lost."},
      });
    case GrblAlarm::DuetEmergencyStop:
      return both({
          {"Attendez que la carte ait redémarré et que Vemro la retrouve (quelques secondes).",
           "Wait until the board has restarted and Vemro finds it again (a few seconds)."},
          {"Refaites le retour à l'origine avant tout mouvement : la position est perdue.",
           "Home the machine again before any move: the position is lost."},
      });
    default: return {};
  }
}

}  // namespace

std::string_view recovery_action_name(RecoveryAction action) {
  // The names are fixed and not translated, unlike the labels below, so code can match on them
  // whatever the language. The switch has no default, which lets a compiler that warns about
  // missing enumerators point here when an action is added.
  switch (action) {
    case Unlock: return "unlock";
    case Home: return "home";
    case SoftReset: return "soft_reset";
    case JogAway: return "jog_away";
    case RetryProbe: return "retry_probe";
    case SwitchToSynchronous: return "switch_to_synchronous";
  }
  return "unlock";
}

std::string_view recovery_action_label(RecoveryAction action) {
  // A value that is no enumerator gets an empty label, whereas recovery_action_name falls back to
  // "unlock" for it. A new action needs a case in both functions.
  switch (action) {
    case Unlock: return i18n::text("Déverrouiller ($X)", "Unlock ($X)");
    case Home: return i18n::text("Prise d'origine ($H)", "Home ($H)");
    case SoftReset: return i18n::text("Remise à zéro du contrôleur", "Reset the controller");
    case JogAway: return i18n::text("Dégager l'outil (jog)", "Move the tool away (jog)");
    case RetryProbe: return i18n::text("Relancer le palpage", "Restart probing");
    case SwitchToSynchronous: return i18n::text("Passer en envoi synchrone", "Switch to synchronous sending");
  }
  return {};
}

namespace diagnostics {

// Gives the cause as a phrase in the current language. The texts end without a full stop, and new
// ones must too, because describe_alarm may put a full stop and a sentence, or a note in brackets,
// right after them.
std::string_view alarm_text(ControllerKind kind, uint8_t code) {
  // This test has to come before the switch, whose cases mostly ignore the kind. Without it, alarm
  // 10 from GRBL would be told as grblHAL's emergency stop instead of as an unknown alarm.
  if (!explained_alarm(kind, code)) return i18n::text("alarme inconnue", "unknown alarm");
  // FluidNC's two alarms must leave here as well: in the switch below, their numbers would match
  // grblHAL cases and give the wrong text.
  if (const auto fluid = fluid_nc_alarm(kind, code)) return fluid_nc_alarm_text(*fluid);
  switch (static_cast<GrblAlarm>(code)) {
    case GrblAlarm::HardLimit:
      // Smoothieware is told to unlock with M999 where the others are told to reset, because a
      // reset leaves it halted. describe_alarm changes its actions to match, so the text and the
      // actions have to be kept in step.
      if (kind == ControllerKind::Smoothieware) {
        return i18n::text(
            "fin de course atteint : la machine s'est arrêtée net et sa position est perdue. Déverrouillez-la (M999), puis refaites le retour à l'origine ($H)",
            "limit switch hit: the machine stopped dead and its position is lost. Unlock it (M999), then home the machine again ($H)");
      }
      return i18n::text(
          "fin de course atteint : la machine s'est arrêtée net et sa position est perdue. Remise à zéro, puis refaites le retour à l'origine ($H)",
          "limit switch hit: the machine stopped dead and its position is lost. Reset, then home the machine again ($H)");
    case GrblAlarm::SoftLimit:
      return i18n::text(
          "déplacement hors des limites logicielles : la cible du G-code dépasse la course de la machine (position conservée). Remise à zéro puis déverrouillage ; vérifiez l'origine pièce et la taille du job",
          "motion beyond the soft limits: the G-code target exceeds the machine travel (position kept). Reset, then unlock; check the work origin and the job size");
    case GrblAlarm::ResetDuringMotion:
      return i18n::text(
          "remise à zéro pendant un mouvement : la position n'est plus garantie (pas perdus probables). Refaites le retour à l'origine",
          "reset during a motion: the position is no longer guaranteed (lost steps likely). Home the machine again");
    case GrblAlarm::ProbeAlreadyInContact:
      return i18n::text(
          "palpage impossible : la sonde est déjà en contact au départ. Vérifiez la pince et le câble de la sonde, dégagez l'outil, puis déverrouillez",
          "probing impossible: the probe is already in contact at the start. Check the probe clip and cable, clear the tool, then unlock");
    case GrblAlarm::ProbeNoContact:
      return i18n::text(
          "palpage raté : la sonde n'a rien touché sur la course demandée. Rapprochez l'outil de la sonde ou allongez la course, puis déverrouillez",
          "probing failed: the probe touched nothing within the requested travel. Move the tool closer to the probe or increase the travel, then unlock");
    case GrblAlarm::HomingReset:
      return i18n::text("retour à l'origine interrompu par une remise à zéro", "homing interrupted by a reset");
    case GrblAlarm::HomingDoorOpen:
      return i18n::text("retour à l'origine interrompu : porte de sécurité ouverte",
                        "homing interrupted: safety door opened");
    case GrblAlarm::HomingPullOffFailed:
      return i18n::text(
          "retour à l'origine raté : le fin de course reste enclenché après le dégagement. Augmentez le dégagement ($27) ou vérifiez le câblage",
          "homing failed: the limit switch stays engaged after the pull-off. Increase the pull-off ($27) or check the wiring");
    case GrblAlarm::HomingSwitchNotFound:
      return i18n::text(
          "retour à l'origine raté : fin de course introuvable dans la course de recherche. Vérifiez les fins de course et leur câblage",
          "homing failed: limit switch not found within the search distance. Check the limit switches and their wiring");
    // From here to HomingConfiguration the cases are reached by grblHAL alone: explained_alarm has
    // turned the other kinds away, and FluidNC's two alarms have returned above.
    case GrblAlarm::EmergencyStop:
      return i18n::text("arrêt d'urgence enclenché : réarmez le bouton puis faites une remise à zéro",
                        "emergency stop engaged: release the button, then reset");
    case GrblAlarm::HomingRequired:
      return i18n::text("retour à l'origine obligatoire : lancez $H pour continuer",
                        "homing required: run $H to continue");
    case GrblAlarm::LimitEngaged:
      return i18n::text("fin de course enclenché : dégagez-le avant de continuer",
                        "limit switch engaged: clear it before continuing");
    case GrblAlarm::ProbeProtection:
      return i18n::text("protection de la sonde déclenchée : dégagez la sonde avant de continuer",
                        "probe protection triggered: clear the probe before continuing");
    case GrblAlarm::SpindleAtSpeedTimeout:
      return i18n::text(
          "la broche n'a pas atteint sa vitesse à temps : vérifiez les réglages de vitesse et de temporisation de la broche",
          "the spindle did not reach its speed in time: check the spindle speed and delay settings");
    case GrblAlarm::HomingSecondSwitchNotFound:
      return i18n::text(
          "retour à l'origine raté : second fin de course de l'axe à double moteur introuvable. Vérifiez le câblage et le dégagement",
          "homing failed: second limit switch of the dual-motor axis not found. Check the wiring and the pull-off");
    case GrblAlarm::SelfTestFailed:
      return i18n::text("échec de l'autotest à la mise sous tension du contrôleur",
                        "controller power-on self-test failed");
    case GrblAlarm::MotorFault:
      return i18n::text("défaut moteur détecté (boucle fermée) : vérifiez la mécanique, l'alimentation et les câbles",
                        "motor fault detected (closed loop): check the mechanics, power supply and cables");
    case GrblAlarm::HomingConfiguration:
      return i18n::text("retour à l'origine raté : configuration incorrecte", "homing failed: incorrect configuration");
    // The Marlin, Smoothieware and Duet alarms are picked by number alone, without a look at the
    // kind, so each text names its board itself.
    case GrblAlarm::MarlinHalted:
      return i18n::text(
          "carte Marlin arrêtée (ARRÊT M112 ou défaut grave) : appuyez sur son bouton de remise à zéro, ou coupez puis remettez le courant, puis refaites le retour à l'origine",
          "Marlin board halted (M112 STOP or serious fault): press its reset button, or switch the power off and on again, then home the machine again");
    case GrblAlarm::MarlinStopped:
      return i18n::text("carte Marlin stoppée par une erreur : corrigez la cause, puis déverrouillez (M999)",
                        "Marlin board stopped by an error: fix the cause, then unlock (M999)");
    case GrblAlarm::SmoothiewareHalted:
      return i18n::text("Smoothieware à l'arrêt (HALT) : déverrouillez la machine (M999), puis vérifiez sa position",
                        "Smoothieware halted (HALT): unlock the machine (M999), then check its position");
    case GrblAlarm::DuetEmergencyStop:
      return i18n::text(
          "carte Duet en arrêt d'urgence (M112) : elle redémarre (M999) ; refaites ensuite le retour à l'origine",
          "Duet board in emergency stop (M112): it restarts (M999); then home the machine again");
    // Reached by a number outside 10 to 18 that has no case, which explained_alarm lets through.
    // The wording is the same as in the early answer at the top, so the user sees no difference
    // between the two.
    default: return i18n::text("alarme inconnue", "unknown alarm");
  }
}

// Looks the number up without a controller kind, so a number has one text for all controllers. A
// text that fits a single controller therefore names it, as ReadOnlySetting does with FluidNC.
// Like the alarm causes, these phrases carry no final full stop, since describe_error may add one.
std::string_view error_text(uint8_t code) {
  switch (static_cast<GrblError>(code)) {
    case GrblError::ExpectedCommandLetter:
      return i18n::text("lettre de commande attendue (ligne mal formée)", "command letter expected (malformed line)");
    case GrblError::BadNumber:
      return i18n::text("valeur numérique mal formée ou absente", "malformed or missing numeric value");
    case GrblError::UnknownDollarCommand: return i18n::text("commande $ non reconnue", "unrecognized $ command");
    case GrblError::NegativeValue: return i18n::text("valeur négative interdite", "negative value not allowed");
    case GrblError::HomingDisabled:
      return i18n::text("retour à l'origine non activé ($22=0)", "homing not enabled ($22=0)");
    case GrblError::StepPulseTooShort:
      return i18n::text("impulsion de pas trop courte (minimum 3 µs)", "step pulse too short (minimum 3 µs)");
    case GrblError::SettingsReadFailed:
      return i18n::text("lecture de la mémoire du contrôleur impossible (réglages rétablis par défaut)",
                        "cannot read the controller memory (settings restored to defaults)");
    case GrblError::NotIdle:
      return i18n::text("commande $ refusée : la machine n'est pas au repos (attendez la fin du mouvement)",
                        "$ command refused: the machine is not idle (wait for the motion to finish)");
    case GrblError::GcodeLocked:
      // The two remedies named in this text are the ones describe_error offers as actions for the
      // same error, so a change to one needs a change to the other.
      return i18n::text(
          "G-code verrouillé : machine en alarme ou en déplacement manuel. Déverrouillez ($X) ou faites le retour à l'origine ($H)",
          "G-code locked: machine in alarm or jogging. Unlock ($X) or home the machine ($H)");
    case GrblError::SoftLimitsWithoutHoming:
      return i18n::text("limites logicielles impossibles sans retour à l'origine ($22=1)",
                        "soft limits require homing ($22=1)");
    case GrblError::LineTooLong:
      return i18n::text("ligne trop longue : elle a été ignorée", "line too long: it was ignored");
    case GrblError::StepRateTooHigh:
      return i18n::text("vitesse de pas trop élevée pour le contrôleur", "step rate too high for the controller");
    case GrblError::DoorOpen: return i18n::text("porte de sécurité ouverte", "safety door open");
    case GrblError::StartupLineTooLong: return i18n::text("ligne de démarrage trop longue", "startup line too long");
    case GrblError::JogBeyondTravel:
      return i18n::text("déplacement manuel hors de la course de la machine : ignoré",
                        "jog beyond the machine travel: ignored");
    case GrblError::InvalidJog: return i18n::text("commande de déplacement manuel invalide", "invalid jog command");
    case GrblError::LaserWithoutPwm:
      return i18n::text("le mode laser exige une sortie PWM", "laser mode requires a PWM output");
    case GrblError::UnsupportedCommand:
      return i18n::text(
          "commande G-code non prise en charge par le contrôleur (M6 n'existe pas sous GRBL 1.1 : Vemro gère le changement d'outil)",
          "G-code command not supported by the controller (M6 does not exist in GRBL 1.1: Vemro handles the tool change)");
    case GrblError::ModalGroupConflict:
      return i18n::text("deux commandes du même groupe modal sur une ligne",
                        "two commands of the same modal group on one line");
    case GrblError::FeedRateUndefined:
      return i18n::text("vitesse d'avance non définie (mot F manquant)", "feed rate not defined (missing F word)");
    case GrblError::NotAnInteger:
      return i18n::text("cette commande attend un nombre entier", "this command expects an integer");
    case GrblError::AxisWordsConflict:
      return i18n::text("deux commandes utilisent les mots d'axe sur la même ligne",
                        "two commands use the axis words on the same line");
    case GrblError::RepeatedWord:
      return i18n::text("mot G-code répété sur la ligne", "G-code word repeated on the line");
    case GrblError::NoAxisWords: return i18n::text("mot d'axe manquant", "missing axis word");
    case GrblError::InvalidLineNumber: return i18n::text("numéro de ligne invalide", "invalid line number");
    case GrblError::ValueMissing: return i18n::text("valeur obligatoire manquante", "required value missing");
    case GrblError::UnsupportedWorkSystem:
      return i18n::text("repère de travail G59.x non pris en charge", "G59.x work coordinate system not supported");
    case GrblError::G53NeedsG0OrG1:
      return i18n::text("G53 n'est permis qu'avec G0 ou G1", "G53 is only allowed with G0 or G1");
    case GrblError::UnusedAxisWords:
      return i18n::text("mots d'axe inutiles sur la ligne", "unused axis words on the line");
    case GrblError::ArcWithoutPlaneAxis:
      return i18n::text("arc G2/G3 sans mot d'axe dans le plan choisi",
                        "G2/G3 arc without an axis word in the selected plane");
    case GrblError::InvalidTarget: return i18n::text("cible du mouvement invalide", "invalid motion target");
    case GrblError::InvalidArcRadius: return i18n::text("rayon d'arc invalide", "invalid arc radius");
    case GrblError::ArcWithoutOffset:
      return i18n::text("arc G2/G3 sans décalage I, J ou K dans le plan choisi",
                        "G2/G3 arc without an I, J or K offset in the selected plane");
    case GrblError::UnusedValueWords:
      return i18n::text("mots de valeur inutilisés sur la ligne", "unused value words on the line");
    case GrblError::DynamicOffsetNotOnZ:
      return i18n::text("correction de longueur d'outil dynamique non affectée à l'axe Z",
                        "dynamic tool length offset not assigned to the Z axis");
    case GrblError::ValueTooLarge: return i18n::text("numéro d'outil trop grand", "tool number too large");
    case GrblError::ReadOnlySetting:
      return i18n::text(
          "FluidNC garde ce réglage dans son fichier de configuration : modifiez-le là (config.yaml), puis "
          "redémarrez la carte",
          "FluidNC keeps this setting in its configuration file: change it there (config.yaml), then restart the "
          "board");
    // A number without a case still gets a cause. Nothing is lost to the user, because
    // describe_error puts the number itself in the title.
    default: return i18n::text("erreur inconnue", "unknown error");
  }
}

// Builds the explanation in a fixed order: the row, then the correction of the actions for
// Smoothieware, then the cause with its context. Each code gets a title and a cause, known or not.
// For alarm 1 on GRBL while probing, the title is "Limit switch triggered", the actions are reset
// then home, and the cause ends in "(during probing)".
FaultExplanation describe_alarm(ControllerKind kind, uint8_t code, FaultContext context) {
  FaultExplanation out;
  out.kind = FaultKind::Alarm;
  out.code = code;
  if (auto row = alarm_row(kind, code)) {
    out.title = i18n::text(row->title_fr, row->title_en);
    out.actions = std::move(row->actions);
    out.position_lost = row->position_lost;
    // Steps are looked up only when a row exists, so an alarm that needs steps must have a row as
    // well.
    out.steps = alarm_steps(code);
  } else {
    out.title = i18n::format("Alarme {}", "Alarm {}", code);
    // Without a row the title shows the bare number, and a reset followed by an unlock is offered
    // as a general way out. The steps and position_lost keep their defaults, so nothing is said
    // about a lost position.
    out.actions = {SoftReset, Unlock};
  }
  // Smoothieware halts at every alarm: a reset leaves it halted, and only
  // its unlock (M999) ends the alarm.
  if (kind == ControllerKind::Smoothieware && std::erase(out.actions, SoftReset) > 0 &&
      std::ranges::find(out.actions, Unlock) == out.actions.end()) {
    // The reset is already erased at this point. Alarm 1 starts as reset, home: home is left, and
    // unlock goes in front because the board takes nothing else before it. Alarm 2 starts as
    // reset, unlock and keeps unlock alone, so nothing is inserted. A list that had no reset stays
    // as it was.
    out.actions.insert(out.actions.begin(), Unlock);
  }

  const std::string_view cause = alarm_text(kind, code);
  if (context == FaultContext::Job) {
    // The format supplies the full stop after the cause. The job note is added to unknown alarms
    // too, and to alarms 4 and 5, which are left out only of the probing note below.
    out.cause = i18n::format("{}. Le job est interrompu : vérifiez la pièce avant de le relancer.",
                             "{}. The job was interrupted: check the part before restarting it.", cause);
  } else if (context == FaultContext::Probing && static_cast<GrblAlarm>(code) != GrblAlarm::ProbeAlreadyInContact &&
             static_cast<GrblAlarm>(code) != GrblAlarm::ProbeNoContact) {
    // Alarms 4 and 5 already speak of probing.
    out.cause = i18n::format("{} (pendant le palpage)", "{} (during probing)", cause);
  } else {
    // Reached when the context is neither a job nor probing, and for alarms 4 and 5 while probing.
    out.cause = cause;
  }
  return out;
}

// Explains a stored line that the controller runs by itself after a reset. The caller decides that
// the line moves the machine; nothing here checks it. The code field carries the index of the
// line, not a fault number, so it has to be read together with the kind.
FaultExplanation describe_startup_line(std::string_view line, uint8_t index) {
  FaultExplanation out;
  out.kind = FaultKind::StartupLine;
  out.code = index;
  out.title = i18n::text("Ligne de démarrage qui déplace la machine", "Startup line that moves the machine");
  out.cause = i18n::format(
      "« {} » s'exécute à chaque remise à zéro du contrôleur, un ARRÊT compris, et déplace la machine",
      "“{}” runs at every reset of the controller, a STOP included, and moves the machine", line);
  // Index 1 gives the console command $N1=, with nothing after the equals sign, which empties that
  // line. No recovery action is set, since unlocking or homing would leave the line in place to
  // run again.
  out.steps = {i18n::format("Enregistrez une ligne vide à sa place depuis la console : « $N{}= »",
                            "Store an empty line in its place from the console: “$N{}=”", index),
               i18n::text_string("D'ici là, vérifiez la position après chaque remise à zéro ou ARRÊT",
                                 "Until then, check the position after every reset or STOP")};
  return out;
}

// Explains a refused command: the switch gives the title and sometimes actions, error_text gives
// the cause. Unlike in describe_alarm, the context changes a single case, NotIdle during a job,
// and there is no note for probing.
FaultExplanation describe_error(uint8_t code, FaultContext context) {
  FaultExplanation out;
  out.kind = FaultKind::Error;
  out.code = code;
  switch (static_cast<GrblError>(code)) {
    case GrblError::GcodeLocked:
      out.title = i18n::text("Machine verrouillée", "Machine locked");
      out.actions = {Unlock, Home};
      break;
    case GrblError::UnsupportedCommand:
      out.title = i18n::text("Commande non prise en charge", "Unsupported command");
      break;
    case GrblError::FeedRateUndefined: out.title = i18n::text("Avance manquante", "Missing feed rate"); break;
    case GrblError::InvalidTarget:
    case GrblError::InvalidArcRadius:
    // Three errors share this title; the cause tells a bad target, a bad radius and a missing
    // offset apart.
    case GrblError::ArcWithoutOffset: out.title = i18n::text("Arc invalide", "Invalid arc"); break;
    default: out.title = i18n::format("Commande refusée (erreur {})", "Command rejected (error {})", code); break;
  }

  const std::string_view cause = error_text(code);
  // NotIdle has no case in the switch above, so it arrives here with the numbered title and no
  // action. During a job it gets extra advice and the one action that alarms never offer; outside
  // a job it keeps its plain cause.
  if (static_cast<GrblError>(code) == GrblError::NotIdle && context == FaultContext::Job) {
    out.cause = i18n::format("{}. Si cela se répète pendant les jobs, passez l'envoi en mode synchrone.",
                             "{}. If this keeps happening during jobs, switch sending to synchronous mode.", cause);
    out.actions = {SwitchToSynchronous};
  } else {
    out.cause = cause;
  }
  return out;
}

}  // namespace diagnostics
}  // namespace vemro::machine
