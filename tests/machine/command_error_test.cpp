/*
 * Checks the words a refused command gives the user, in English and in French. The errors are
 * built before any ScopedLanguage is in force and each is then read under both, so a text must be
 * chosen when text() is called and not when the error is made. The refusal of single-axis homing
 * is a function of its own, because its words depend on the kind of controller.
 */
#include "machine/command_error.hpp"

#include <gtest/gtest.h>

#include "machine/machine_harness.hpp"

namespace vemro::machine {
namespace {

using testing::ScopedLanguage;

TEST(CommandError, TextsInBothLanguages) {
  struct Case {
    CommandError error;
    std::string_view english;
    std::string_view french;
  };
  const Case cases[] = {
      {CommandError(CommandError::JobRunning), "command refused: a job is running",
       "commande refusée : un job est en cours"},
      {CommandError::not_idle(GrblState{GrblState::Hold, 0}), "command refused: the machine is not idle (Hold:0)",
       "commande refusée : la machine n'est pas au repos (Hold:0)"},
      {CommandError(CommandError::Restarting), "the controller is restarting: please wait",
       "le contrôleur redémarre : patientez"},
      {CommandError(CommandError::ControllerUnread), "settings not read yet: wait for the machine to answer",
       "réglages pas encore lus : attendez que la machine réponde"},
      {CommandError(CommandError::NoJob), "no job to abort", "aucun job à arrêter"},
      {CommandError::text_of("as given"), "as given", "as given"},
      {CommandError(CommandError::InvalidValue), "invalid value", "valeur invalide"},
      {CommandError::invalid_value("job too large"), "invalid value: job too large", "valeur invalide : job too large"},
      {CommandError::preflight_blocked(0, ""), "pre-send check: 0 blocking problem(s) — ",
       "contrôle avant envoi : 0 problème(s) bloquant(s) — "},
      {CommandError::preflight_blocked(2, "line 3: off the table"),
       "pre-send check: 2 blocking problem(s) — line 3: off the table",
       "contrôle avant envoi : 2 problème(s) bloquant(s) — line 3: off the table"},
  };
  for (const auto& c : cases) {
    {
      ScopedLanguage english("en");
      EXPECT_EQ(c.error.text(), c.english);
    }
    ScopedLanguage french("fr");
    EXPECT_EQ(c.error.text(), c.french);
  }
  // Walks the kinds as integers, so it needs the enumerators from JobRunning to NoJob to follow
  // one another without a gap. Text is left out because it carries the words it is given, and an
  // error built from the kind alone is given none.
  for (int kind = CommandError::JobRunning; kind <= CommandError::NoJob; ++kind) {
    ScopedLanguage english("en");
    if (kind != CommandError::Text) {
      EXPECT_FALSE(CommandError(static_cast<CommandError::Kind>(kind)).text().empty()) << kind;
    }
  }
}

// GRBL is only told to home all axes, while grblHAL is also told of the bit of $22 that would
// allow the request.
TEST(CommandError, SingleAxisHomingRefusalNamesTheController) {
  ScopedLanguage french("fr");
  EXPECT_EQ(single_axis_homing_refusal(ControllerKind::Grbl),
            "ce contrôleur ne fait pas la prise d'origine d'un seul axe : faites la prise d'origine "
            "complète ($H)");
  EXPECT_EQ(single_axis_homing_refusal(ControllerKind::GrblHal),
            "prise d'origine d'un seul axe désactivée sur ce contrôleur (bit 1 de $22) : faites la "
            "prise d'origine complète, ou activez-la dans les réglages du contrôleur");
}

}  // namespace
}  // namespace vemro::machine
