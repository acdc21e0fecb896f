/*
 * Compares the controller's settings with the profile's facts and collects the conflicts in a
 * fixed order. audit() owns the list and passes it to three helpers, which append to it or return
 * early when a value they compare is absent, so missing data gives no finding there. Mismatches
 * that a corrected profile would cure carry align_profile, whereas laser mode carries a ready fix
 * and is the one finding marked Blocking. Messages are worded when the audit runs, so a later
 * change of language needs a new audit.
 */
#include "machine/settings_audit.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "i18n/text.hpp"

namespace vemro::machine {

namespace {

// Rounded to the nearest integer, halves away from zero.
std::string integer_text(double value) {
  // A small negative value such as -0.3 rounds to negative zero, which would print as "-0"; the
  // comparison with 0 replaces it with plain zero.
  const double rounded = std::round(value);
  return fmt::format("{:.0f}", rounded == 0 ? 0.0 : rounded);
}

void check_spindle(const GrblSettings& settings, const ProfileFacts& facts, std::vector<StationFinding>& findings) {
  const auto controller = settings.spindle_max();
  if (!controller || !facts.spindle_max_rpm) return;
  // Half a revolution per minute absorbs fractional noise: 24000 against 24000.4 passes, 24000
  // against 24001 is reported.
  if (std::fabs(*controller - *facts.spindle_max_rpm) <= 0.5) return;
  StationFinding finding;
  finding.message = i18n::format(
      "Broche maximale du contrôleur ($30 = {}) différente du profil ({} tr/min) : les vitesses S "
      "seraient mal interprétées. Alignez le profil sur la machine.",
      "Controller maximum spindle speed ($30 = {}) differs from the profile ({} RPM): S values "
      "would be misread. Align the profile with the machine.",
      integer_text(*controller), integer_text(*facts.spindle_max_rpm));
  finding.setting = 30;
  finding.align_profile = true;
  findings.push_back(std::move(finding));
}

void check_travel(const GrblSettings& settings, const ProfileFacts& facts, std::vector<StationFinding>& findings) {
  const auto travel = settings.travel();
  if (!travel || !facts.work_area) return;
  static constexpr char kLetters[] = {'X', 'Y', 'Z'};
  for (std::uint32_t axis = 0; axis < 3; ++axis) {
    const double controller = (*travel)[axis];
    const double profile = (*facts.work_area)[axis];
    // The tolerance is 2 % of the profile's travel, with the travel taken as at least 1 mm so that
    // it never falls below 0.02 mm. For a profile of 300 mm it is 6 mm: a controller at 305
    // passes, one at 307 is reported. Each axis is judged alone, so one audit can add up to three
    // findings.
    if (std::fabs(controller - profile) <= std::max(profile, 1.0) * 0.02) continue;
    StationFinding finding;
    finding.message = i18n::format(
        "Course {} du contrôleur ({} mm) différente du profil ({} mm) : contrôle des courses "
        "faussé. Alignez le profil sur la machine.",
        "Controller {} travel ({} mm) differs from the profile ({} mm): travel checks would be "
        "wrong. Align the profile with the machine.",
        kLetters[axis], integer_text(controller), integer_text(profile));
    // X, Y and Z travel are $130, $131 and $132, in the order of the axis index.
    finding.setting = 130 + axis;
    finding.align_profile = true;
    findings.push_back(std::move(finding));
  }
}

// The profile's word on where X and Y lie, against where the controller
// puts them: a profile that disagrees would have the centre finder check the
// other side of machine zero.
void check_space(const ProfileFacts& facts, const std::optional<MachineSpace>& space,
                 std::vector<StationFinding>& findings) {
  if (!space) return;
  const AxisSpan& x = (*space)[0];
  const AxisSpan& y = (*space)[1];
  // Both axes must lie on the same side, and a span that touches 0 still counts. X -300..0 with Y
  // -200..0 is below zero; X 0..300 with Y -200..0 is neither, so it is reported whatever the
  // profile says.
  const bool below_zero = x.high <= 0 && y.high <= 0;
  const bool above_zero = x.low >= 0 && y.low >= 0;
  if (facts.negative_machine_space ? below_zero : above_zero) return;
  StationFinding finding;
  const std::string spans = fmt::format("X {}..{}, Y {}..{}", integer_text(x.low), integer_text(x.high),
                                        integer_text(y.low), integer_text(y.high));
  finding.message =
      facts.negative_machine_space
          ? i18n::format("Le profil place les coordonnées machine sous 0 (negative_machine_space), mais le "
                         "contrôleur met {} : en conflit, le centreur vérifierait le mauvais côté. Alignez le "
                         "profil sur la machine.",
                         "The profile puts the machine coordinates below 0 (negative_machine_space), but the "
                         "controller puts {}: in conflict, the centre finder would check the wrong side. Align the "
                         "profile with the machine.",
                         spans)
          : i18n::format("Le profil place les coordonnées machine au-dessus de 0 (negative_machine_space à false), "
                         "mais le contrôleur met {} : en conflit, le centreur vérifierait le mauvais côté. Alignez "
                         "le profil sur la machine.",
                         "The profile puts the machine coordinates above 0 (negative_machine_space false), but the "
                         "controller puts {}: in conflict, the centre finder would check the wrong side. Align the "
                         "profile with the machine.",
                         spans);
  // The finding is tied to $23, GRBL's homing direction mask, although the values compared are the
  // spans.
  finding.setting = 23;
  finding.align_profile = true;
  findings.push_back(std::move(finding));
}

}  // namespace

std::vector<StationFinding> audit(const GrblSettings& settings, const std::optional<ProfileFacts>& facts,
                                  const std::optional<MachineSpace>& space) {
  std::vector<StationFinding> findings;
  // This also skips the laser and soft limit checks, which read nothing from the profile.
  if (!facts) return findings;

  if (settings.laser_mode()) {
    StationFinding finding;
    finding.message = i18n::text_string(
        "Mode laser actif ($32=1) : la broche serait coupée à chaque déplacement rapide et GRBL "
        "n'attendrait pas qu'elle ait pris sa vitesse. Réglez $32=0 pour fraiser.",
        "Laser mode enabled ($32=1): the spindle would stop on every rapid move and GRBL would "
        "not wait for it to reach speed. Set $32=0 for milling.");
    // The value is ready to be written as it stands; the other findings leave fix empty.
    finding.fix = SettingFix{32, "0"};
    finding.setting = 32;
    finding.severity = StationFinding::Blocking;
    findings.push_back(std::move(finding));
  }

  check_spindle(settings, *facts, findings);
  check_travel(settings, *facts, findings);
  check_space(*facts, space, findings);

  // The test of value(22) keeps a setting that has not been read from passing for homing switched
  // off. A profile that does not rely on machine zero gets no warning here.
  if (facts->relies_on_machine_zero && settings.value(22) && !settings.homing_enabled()) {
    StationFinding finding;
    finding.message = i18n::text_string(
        "Retour à l'origine désactivé ($22=0) : le zéro machine et les positions enregistrées ne "
        "sont pas fiables.",
        "Homing disabled ($22=0): machine zero and saved positions are not reliable.");
    finding.setting = 22;
    findings.push_back(std::move(finding));
  }

  // Independent of the check above: with $20=1, $22=0 and a profile that relies on machine zero,
  // both findings are added, one under $22 and one under $20.
  if (settings.soft_limits() && !settings.homing_enabled()) {
    StationFinding finding;
    finding.message = i18n::text_string(
        "Limites logicielles actives ($20=1) sans retour à l'origine ($22=0) : GRBL les refuse. "
        "Activez $22 ou désactivez $20.",
        "Soft limits enabled ($20=1) without homing ($22=0): GRBL rejects this. Enable $22 or "
        "disable $20.");
    finding.setting = 20;
    findings.push_back(std::move(finding));
  }
  return findings;
}

}  // namespace vemro::machine
