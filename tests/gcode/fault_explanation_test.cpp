/*
 * Checks how alarm and error codes become explanations for the operator: title, cause, steps,
 * recovery actions and whether the position is lost. An alarm is looked up by controller kind and
 * code, then adapted to the context, such as a job or probing; an error is looked up by code and
 * context alone. Codes without an entry fall back to a numbered title and an "unknown" cause. The
 * texts follow a global language setting, which the fixture sets before each test and which tests
 * may switch midway.
 */
#include "gcode/fault_explanation.hpp"

#include <gtest/gtest.h>

#include "gcode/grbl_codes.hpp"
#include "i18n/language.hpp"

namespace vemro::machine {
namespace {

using enum RecoveryAction;
using Actions = std::vector<RecoveryAction>;

class FaultExplanationTest : public ::testing::Test {
 protected:
  // The language is global and several tests switch it, so each test starts again from English and
  // leaves French behind, even when an assertion ends it early.
  void SetUp() override { i18n::set_language("en"); }
  void TearDown() override { i18n::set_language("fr"); }
};

// The same number can mean different things on different controllers, so the kind has to be passed
// along with the code.
TEST_F(FaultExplanationTest, GrblHalAlarmsOnlyForGrblHal) {
  EXPECT_EQ(diagnostics::alarm_text(ControllerKind::GrblHal, 12), "limit switch engaged: clear it before continuing");
  EXPECT_EQ(diagnostics::alarm_text(ControllerKind::Grbl, 12), "unknown alarm");
  // FluidNC's 12 and 13 are its own, and lose the position; its 10, 11 and
  // 14 to 18 are no grblHAL alarms either.
  EXPECT_EQ(diagnostics::alarm_text(ControllerKind::FluidNc, 12),
            "homing failed: a limit switch was already engaged at the start, and the controller cannot tell which. "
            "The position is lost: reset, move the axis off the switch, then home the machine again ($H)");
  const FaultExplanation fluid13 = diagnostics::describe_alarm(ControllerKind::FluidNc, 13, FaultContext::None);
  EXPECT_EQ(fluid13.title, "Hard stop on a fault");
  EXPECT_TRUE(fluid13.position_lost);
  EXPECT_EQ(fluid13.actions, (Actions{SoftReset, Home}));
  for (const uint8_t code : {10, 11, 14, 17}) {
    // int{code} makes the failure message print a number; a uint8_t would be streamed as a
    // character.
    EXPECT_EQ(diagnostics::alarm_text(ControllerKind::FluidNc, code), "unknown alarm") << int{code};
  }
  EXPECT_TRUE(loses_position(ControllerKind::FluidNc, 13));
  EXPECT_FALSE(loses_position(ControllerKind::GrblHal, 13));
  i18n::set_language("fr");
  EXPECT_EQ(diagnostics::alarm_text(ControllerKind::FluidNc, 13),
            "arrêt net sur une broche de défaut : moteurs coupés, aucun axe n'est plus référencé et la position est "
            "perdue. Corrigez le défaut, remise à zéro, puis refaites le retour à l'origine ($H)");
  EXPECT_EQ(diagnostics::error_text(162),
            "FluidNC garde ce réglage dans son fichier de configuration : modifiez-le là (config.yaml), puis "
            "redémarrez la carte");
  // Back to English, which the rest of this test compares against.
  i18n::set_language("en");
  EXPECT_EQ(diagnostics::error_text(162),
            "FluidNC keeps this setting in its configuration file: change it there (config.yaml), then restart the "
            "board");

  // An alarm plain GRBL does not define still offers a way out: reset, then unlock. Homing is not
  // proposed, unlike for alarm 1, where the position is lost.
  const FaultExplanation grbl10 = diagnostics::describe_alarm(ControllerKind::Grbl, 10, FaultContext::None);
  EXPECT_EQ(grbl10.title, "Alarm 10");
  EXPECT_EQ(grbl10.cause, "unknown alarm");
  EXPECT_EQ(grbl10.actions, (Actions{SoftReset, Unlock}));

  // Code 10 again, now with a title of its own and the reset as its only action.
  const FaultExplanation hal10 = diagnostics::describe_alarm(ControllerKind::GrblHal, 10, FaultContext::None);
  EXPECT_EQ(hal10.title, "Emergency stop");
  EXPECT_EQ(hal10.actions, (Actions{SoftReset}));
  // Title and cause are looked up separately: 14 has a cause but no title, so only the title falls
  // back to the number.
  const FaultExplanation hal14 = diagnostics::describe_alarm(ControllerKind::GrblHal, 14, FaultContext::None);
  EXPECT_EQ(hal14.title, "Alarm 14");
  EXPECT_EQ(hal14.cause, "the spindle did not reach its speed in time: check the spindle speed and delay settings");
}

TEST_F(FaultExplanationTest, AlarmsByContext) {
  // In a job, a sentence about checking the part is appended to the usual cause; title and actions
  // deal with the alarm itself.
  const FaultExplanation job = diagnostics::describe_alarm(ControllerKind::Grbl, 1, FaultContext::Job);
  EXPECT_EQ(job.kind, FaultKind::Alarm);
  EXPECT_EQ(job.title, "Limit switch triggered");
  EXPECT_EQ(job.cause,
            "limit switch hit: the machine stopped dead and its position is lost. Reset, then home the "
            "machine again ($H). The job was interrupted: check the part before restarting it.");
  EXPECT_TRUE(job.position_lost);
  EXPECT_EQ(job.actions, (Actions{SoftReset, Home}));

  // Alarm 4 is already about probing, so its cause gets no "(during probing)" suffix, which alarm
  // 1 does get below. The help is in the steps instead.
  const FaultExplanation probe4 = diagnostics::describe_alarm(ControllerKind::Grbl, 4, FaultContext::Probing);
  EXPECT_EQ(probe4.cause, diagnostics::alarm_text(ControllerKind::Grbl, 4));
  // ASSERT rather than EXPECT, since steps[1] is read next and must exist.
  ASSERT_EQ(probe4.steps.size(), 4u);
  EXPECT_EQ(probe4.steps[1], "Check that the clip is not resting on the plate and that the cable is not shorted.");
  EXPECT_EQ(probe4.actions, (Actions{Unlock, JogAway, RetryProbe}));
  EXPECT_FALSE(probe4.position_lost);

  EXPECT_TRUE(
      diagnostics::describe_alarm(ControllerKind::Grbl, 1, FaultContext::Probing).cause.ends_with(" (during probing)"));
  // Homing adds nothing to the text of this alarm.
  EXPECT_EQ(diagnostics::describe_alarm(ControllerKind::Grbl, 1, FaultContext::Homing).cause,
            diagnostics::alarm_text(ControllerKind::Grbl, 1));

  // Steps but no actions: nothing is offered as a button-like choice, the operator follows the
  // steps, and the position is lost.
  const FaultExplanation marlin = diagnostics::describe_alarm(ControllerKind::Marlin, 60, FaultContext::None);
  EXPECT_EQ(marlin.steps.size(), 2u);
  EXPECT_TRUE(marlin.actions.empty());
  EXPECT_TRUE(marlin.position_lost);

  // The other boards' halts tell what to do step by step, as Marlin's does;
  // the last step always brings the lost position back.
  for (const auto& [code, count] : {std::pair<uint8_t, std::size_t>{62, 3}, {63, 2}}) {
    // The pairs hold only code and step count; the kind follows from the code, 62 for Smoothieware
    // and 63 for Duet.
    const auto kind = code == 62 ? ControllerKind::Smoothieware : ControllerKind::Duet;
    const FaultExplanation board = diagnostics::describe_alarm(kind, code, FaultContext::None);
    // Also guards back() below, which is undefined on an empty vector.
    ASSERT_EQ(board.steps.size(), count) << int(code);
    EXPECT_TRUE(board.steps.back().starts_with("Home the machine again")) << int(code);
  }
  EXPECT_EQ(diagnostics::describe_alarm(ControllerKind::Smoothieware, 62, FaultContext::None).steps[1],
            "Unlock the machine (M999): the board takes nothing else before.");
  // Smoothieware halts at every alarm, which its unlock ends and a reset
  // does not.
  const FaultExplanation smoothie1 = diagnostics::describe_alarm(ControllerKind::Smoothieware, 1, FaultContext::None);
  EXPECT_EQ(smoothie1.cause,
            "limit switch hit: the machine stopped dead and its position is lost. Unlock it (M999), then home the "
            "machine again ($H)");
  // On GRBL the same alarm gives SoftReset and Home; here Unlock takes the place of the reset.
  EXPECT_EQ(smoothie1.actions, (Actions{Unlock, Home}));
  EXPECT_EQ(diagnostics::describe_alarm(ControllerKind::Smoothieware, 9, FaultContext::None).actions,
            (Actions{Unlock, Home}));
  // A probing alarm offers the retry even though the context is None: the code alone is enough.
  EXPECT_EQ(diagnostics::describe_alarm(ControllerKind::Smoothieware, 5, FaultContext::None).actions,
            (Actions{Unlock, JogAway, RetryProbe}));

  // 0 and 200 have no entry. Both fit in uint8_t, and a larger value would not compile in this
  // braced list.
  for (uint8_t code : {0, 200}) {
    const FaultExplanation other = diagnostics::describe_alarm(ControllerKind::Grbl, code, FaultContext::None);
    EXPECT_EQ(other.title, "Alarm " + std::to_string(code));
    EXPECT_EQ(other.cause, "unknown alarm");
    EXPECT_TRUE(other.steps.empty());
    EXPECT_FALSE(other.position_lost);
  }
}

TEST_F(FaultExplanationTest, Errors) {
  // Error 8 during a job gets an extra sentence and an action, both about synchronous sending.
  // Outside a job, as checked next, it has the plain text and no action.
  const FaultExplanation job8 = diagnostics::describe_error(8, FaultContext::Job);
  EXPECT_EQ(job8.kind, FaultKind::Error);
  EXPECT_EQ(job8.cause,
            "$ command refused: the machine is not idle (wait for the motion to finish). If this keeps "
            "happening during jobs, switch sending to synchronous mode.");
  EXPECT_EQ(job8.actions, (Actions{SwitchToSynchronous}));
  EXPECT_EQ(job8.title, "Command rejected (error 8)");

  const FaultExplanation idle8 = diagnostics::describe_error(8, FaultContext::None);
  EXPECT_EQ(idle8.cause, diagnostics::error_text(8));
  EXPECT_TRUE(idle8.actions.empty());

  // A locked machine has its own title and two actions, where most rejected commands would show
  // the number.
  const FaultExplanation locked = diagnostics::describe_error(9, FaultContext::Job);
  EXPECT_EQ(locked.title, "Machine locked");
  EXPECT_EQ(locked.actions, (Actions{Unlock, Home}));

  // 18 has neither title nor cause of its own; 34 and 22 below have their own titles, without the
  // number.
  EXPECT_EQ(diagnostics::describe_error(18, FaultContext::None).title, "Command rejected (error 18)");
  EXPECT_EQ(diagnostics::describe_error(18, FaultContext::None).cause, "unknown error");
  EXPECT_EQ(diagnostics::describe_error(34, FaultContext::None).title, "Invalid arc");
  EXPECT_EQ(diagnostics::describe_error(22, FaultContext::None).title, "Missing feed rate");
  EXPECT_EQ(diagnostics::error_text(6), "step pulse too short (minimum 3 µs)");
}

TEST_F(FaultExplanationTest, FrenchFollowsTheFlagAtTheCall) {
  // Copied into a string, so the English text is held apart from whatever the later calls return.
  const std::string english = std::string(diagnostics::error_text(20));
  i18n::set_language("fr");
  EXPECT_EQ(diagnostics::error_text(20),
            "commande G-code non prise en charge par le contrôleur (M6 n'existe pas sous GRBL 1.1 : Vemro "
            "gère le changement d'outil)");
  EXPECT_NE(diagnostics::error_text(20), english);
  EXPECT_EQ(diagnostics::alarm_text(ControllerKind::Duet, 63),
            "carte Duet en arrêt d'urgence (M112) : elle redémarre (M999) ; refaites ensuite le retour à l'origine");

  // Context sentences and fallback titles are translated too, not just the table texts: see the
  // job ending here and "Alarme 77" below.
  const FaultExplanation job = diagnostics::describe_alarm(ControllerKind::Grbl, 2, FaultContext::Job);
  EXPECT_EQ(job.title, "Hors des limites de la machine");
  EXPECT_TRUE(job.cause.ends_with(". Le job est interrompu : vérifiez la pièce avant de le relancer."));
  EXPECT_EQ(diagnostics::describe_alarm(ControllerKind::Grbl, 5, FaultContext::None).steps.back(),
            "Déverrouillez, puis relancez le palpage.");
  EXPECT_EQ(diagnostics::describe_alarm(ControllerKind::Grbl, 77, FaultContext::None).title, "Alarme 77");
  EXPECT_EQ(diagnostics::describe_alarm(ControllerKind::Duet, 63, FaultContext::None).steps.front(),
            "Attendez que la carte ait redémarré et que Vemro la retrouve (quelques secondes).");
  EXPECT_EQ(diagnostics::describe_error(8, FaultContext::Job).cause,
            "commande $ refusée : la machine n'est pas au repos (attendez la fin du mouvement). Si cela se "
            "répète pendant les jobs, passez l'envoi en mode synchrone.");
  EXPECT_EQ(diagnostics::describe_error(40, FaultContext::None).title, "Commande refusée (erreur 40)");
}

TEST_F(FaultExplanationTest, RecoveryActionNamesAndLabels) {
  // Names are identifiers in lower case with underscores; labels are the text shown to the
  // operator and follow the language.
  EXPECT_EQ(recovery_action_name(SwitchToSynchronous), "switch_to_synchronous");
  EXPECT_EQ(recovery_action_name(SoftReset), "soft_reset");
  EXPECT_EQ(recovery_action_label(Unlock), "Unlock ($X)");
  i18n::set_language("fr");
  EXPECT_EQ(recovery_action_label(Home), "Prise d'origine ($H)");
  EXPECT_EQ(recovery_action_label(JogAway), "Dégager l'outil (jog)");
}

}  // namespace
}  // namespace vemro::machine
