/*
 * Turns measures of a machined test piece into corrections and advice. evaluate() first refuses an
 * unusable piece or an implausible measure, then passes each complete group of measures to a
 * helper that fills its part of one shared CalibrationReport and appends a finding. The two axis
 * scales come first because they also yield the samples from which the tool diameter is averaged;
 * squareness and depth follow independently. Steps per mm are proposed only when an axis is out of
 * tolerance and its current setting could be read.
 */
#include "probe/calibration.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/read_number.hpp"
#include "i18n/number_text.hpp"
#include "i18n/text.hpp"
#include "i18n/trim.hpp"

namespace vemro::calibration {

namespace {

constexpr double kDegreesPerRadian = 57.29577951308232;
// A scale this close to 1 needs no new steps: 0.0005 is 0.025 mm on a 50 mm side.
constexpr double kScaleTolerance = 0.0005;    // |scale - 1|
constexpr double kToolTolerance = 0.02;       // mm
constexpr double kSquarenessTolerance = 0.1;  // mm over 100 mm
constexpr double kDepthTolerance = 0.05;      // mm

std::string mm(double value) { return i18n::format_trimmed(value, 3); }

// The finite test is what rejects infinity; NaN would already fail the comparison.
bool positive(double value) { return std::isfinite(value) && value > 0; }

// A measure of one piece, in checking order.
struct MeasureCheck {
  // Refers to the caller's optional without copying it, so a check must not outlive the measures
  // it was built from.
  const std::optional<double>& measure;
  double expected;
  std::string_view fr;
  std::string_view en;
};

// The scale of one axis from its boss and pocket; fills the report and gives
// the axis's sample of the tool diameter error.
double add_scale(CalibrationReport& report, std::size_t axis, double outer, double inner, const CalibrationPiece& piece,
                 const grbl_settings::SettingsMap& settings) {
  // The axis must be 0 or 1: it also indexes the report's two-element arrays.
  const char letter = axis == 0 ? 'X' : 'Y';
  const std::uint32_t number = axis == 0 ? 100 : 101;
  // The machine moves `scale` times what it is asked: the boss comes out
  // larger and the pocket too, by the same factor.
  const double scale = (outer + inner) / (piece.boss + piece.pocket);
  report.scale[axis] = scale;
  // The sign is dropped here because the wording of the finding says whether the machine travels
  // too little or too far.
  const std::string percent = i18n::format_trimmed(std::fabs(scale - 1) * 100, 2);

  if (std::fabs(scale - 1) <= kScaleTolerance) {
    report.findings.push_back(
        i18n::format("{} : échelle juste (écart de {} %).", "{}: scale correct (deviation of {} %).", letter, percent));
  } else {
    const std::string base = scale <= 1
                                 ? i18n::format("{} : la machine parcourt {} % de moins que demandé",
                                                "{}: the machine travels {} % less than requested", letter, percent)
                                 : i18n::format("{} : la machine parcourt {} % de plus que demandé",
                                                "{}: the machine travels {} % more than requested", letter, percent);
    if (const auto current = setting_value(settings, number)) {
      // A machine that travels too far needs fewer steps, hence the division: 800 steps per mm at
      // a scale of 1.01 become 792.079.
      double proposal = *current / scale;
      const double inverse = 1 / scale;
      // Rounding keeps the number in the report equal to the three-decimal text put in writes. A
      // correction beyond a factor of two either way stays unrounded in the report.
      if (positive(scale) && inverse >= 0.5 && inverse <= 2) proposal = std::round(proposal * 1000) / 1000;
      report.steps_per_mm[axis] = proposal;
      report.writes.push_back({number, fmt::format("{:.3f}", proposal)});
      report.findings.push_back(i18n::format("{} ; pas par mm (${}) : {} → {}.", "{}; steps per mm (${}): {} → {}.",
                                             base, number, i18n::format_fixed(*current, 3),
                                             i18n::format_fixed(proposal, 3)));
    } else {
      // The scale is still reported without the current setting, but there is nothing to divide,
      // so neither steps_per_mm nor writes is filled.
      report.findings.push_back(
          i18n::format("{} ; réglages du contrôleur pas encore lus : les nouveaux pas par mm seront proposés "
                       "une fois ${} lu.",
                       "{}; controller settings not read yet: the new steps per mm will be proposed once ${} is "
                       "read.",
                       base, number));
    }
  }
  // What the scale leaves unexplained on the boss is the tool error: 50 * 1.01 - 50.4 = 0.1 mm,
  // positive when the tool cuts wider than its stated diameter.
  return piece.boss * scale - outer;
}

void add_tool(CalibrationReport& report, std::span<const double> samples, double tool) {
  double sum = 0;
  for (double sample : samples) sum += sample;
  const double mean = sum / static_cast<double>(samples.size());
  const double effective = tool + mean;
  report.tool_diameter = effective;
  if (std::fabs(mean) <= kToolTolerance) {
    report.findings.push_back(i18n::format("Diamètre effectif de l'outil : {} mm, conforme au diamètre prévu.",
                                           "Effective tool diameter: {} mm, as expected.", mm(effective)));
  } else {
    report.findings.push_back(
        i18n::format("Diamètre effectif de l'outil : {} mm ({} mm prévus) : reportez-le dans la bibliothèque "
                     "d'outils pour des cotes justes (faux-rond, usure, flexion).",
                     "Effective tool diameter: {} mm ({} mm expected): enter it in the tool library for "
                     "accurate dimensions (runout, wear, deflection).",
                     mm(effective), mm(tool)));
  }
}

// The angle between X and Y from the boss's sides and diagonals: a boss
// sheared by e has diagonals whose squares differ by 4ab sin(e).
void add_squareness(CalibrationReport& report, double a, double b, double d1, double d2) {
  // The clamp keeps asin within its domain when the measures disagree too much for a real
  // parallelogram. With sides of 50 and diagonals of 70.8 and 70.6, the squares differ by 28.28,
  // and 28.28 / 10000 gives about 0.0028 rad.
  const double error = std::asin(std::clamp((d1 * d1 - d2 * d2) / (4 * a * b), -1.0, 1.0));
  const double degrees = error * kDegreesPerRadian;
  const double per_100 = std::tan(error) * 100;
  report.squareness_deg = degrees;
  report.squareness_per_100 = per_100;
  // A longer first diagonal means an angle below 90 degrees: the 0.0028 rad above is 0.16 degrees,
  // shown as 89.84, or 0.28 mm over 100 mm.
  const std::string angle = i18n::format_trimmed(90 - degrees, 2);
  const double gap = std::fabs(per_100);
  const std::string gap_text = i18n::format_trimmed(gap, 2);
  if (gap <= kSquarenessTolerance) {
    report.findings.push_back(i18n::format("Équerrage juste : {}° ({} mm sur 100 mm).",
                                           "Squareness correct: {}° ({} mm over 100 mm).", angle, gap_text));
  } else {
    report.findings.push_back(
        i18n::format("Équerrage : X et Y forment un angle de {}° ({} mm sur 100 mm) : réglez "
                     "l'équerrage du portique (montants, courroies de Y tendues pareil des deux "
                     "côtés).",
                     "Squareness: X and Y form an angle of {}° ({} mm over 100 mm): square the "
                     "gantry (uprights, Y belts equally tight on both sides).",
                     angle, gap_text));
  }
}

void add_depth(CalibrationReport& report, double measured, double planned) {
  // Positive means cut too deep: 3.08 measured for 3 planned gives 0.08, beyond the tolerance.
  const double error = measured - planned;
  report.depth_error = error;
  if (std::fabs(error) <= kDepthTolerance) {
    report.findings.push_back(i18n::format("Profondeur juste : {} mm pour {} mm prévus.",
                                           "Depth correct: {} mm for {} mm expected.", mm(measured), mm(planned)));
  } else {
    report.findings.push_back(
        i18n::format("Profondeur : {} mm pour {} mm prévus (écart {} mm) : refaites le zéro Z au contact du "
                     "brut, vérifiez que l'outil ne glisse pas dans la pince et la flexion de Z ; si l'écart "
                     "grandit avec la profondeur, vérifiez les pas par mm de Z ($102).",
                     "Depth: {} mm for {} mm expected (deviation {} mm): redo the Z zero touching the stock, "
                     "check that the tool does not slip in the collet and the Z deflection; if the deviation "
                     "grows with depth, check the Z steps per mm ($102).",
                     mm(measured), mm(planned), mm(error)));
  }
}

}  // namespace

std::vector<std::string> validate(const CalibrationPiece& piece) {
  std::vector<std::string> problems;
  for (double value : {piece.boss, piece.pocket, piece.depth, piece.tool_diameter, piece.stepdown, piece.feed,
                       piece.plunge_feed, piece.spindle_rpm, piece.safe_z}) {
    if (!positive(value)) {
      problems.push_back(i18n::text_string("Toutes les valeurs de la pièce d'essai doivent être positives.",
                                           "All test piece values must be positive."));
      // Stops at the first bad value, so the message appears once and the range tests below never
      // see NaN, which would slip through their comparisons.
      return problems;
    }
  }
  const double tool = piece.tool_diameter;
  if (tool < 0.5 || tool > 12) {
    problems.push_back(
        i18n::text_string("Diamètre d'outil entre 0,5 et 12 mm.", "Tool diameter between 0.5 and 12 mm."));
  }
  if (piece.boss < 10 || piece.boss > 200) {
    problems.push_back(i18n::text_string("Côté du relief entre 10 et 200 mm.", "Boss side between 10 and 200 mm."));
  }
  // Equality passes: a 3 mm tool accepts a pocket of exactly 6 mm.
  if (2 * tool > piece.pocket) {
    problems.push_back(i18n::text_string("La poche doit mesurer au moins deux diamètres d'outil de côté.",
                                         "The pocket must be at least two tool diameters wide."));
  }
  // Each wall at least the tool's width and at least 3 mm.
  if (2 * std::max(tool, 3.0) > piece.boss - piece.pocket) {
    problems.push_back(
        i18n::text_string("Les parois du relief autour de la poche sont trop minces : agrandissez le relief ou "
                          "réduisez la poche.",
                          "The boss walls around the pocket are too thin: enlarge the boss or reduce the pocket."));
  }
  if (piece.depth > 10) {
    problems.push_back(i18n::text_string("Profondeur de 10 mm au plus.", "Depth of 10 mm at most."));
  }
  // Refused only when it exceeds both: at a depth of 2 mm, a 3 mm tool still allows a stepdown of
  // 3 mm.
  if (piece.stepdown > std::max(piece.depth, tool)) {
    problems.push_back(i18n::text_string("La profondeur de passe dépasse la profondeur ou le diamètre de l'outil.",
                                         "The depth per pass exceeds the depth or the tool diameter."));
  }
  return problems;
}

std::expected<std::optional<double>, std::string> check_measure(std::string_view label, std::optional<double> measure,
                                                                double expected) {
  if (!measure) return std::nullopt;
  const double m = *measure;
  // The fixed 1 mm keeps the margin usable on small sizes: 50 mm accepts 44 to 56, and 3 mm
  // accepts 1.7 to 4.3. The positive test comes first because on very small sizes the margin alone
  // would let zero through.
  if (positive(m) && std::fabs(m - expected) <= 0.1 * expected + 1) return m;
  return std::unexpected(i18n::format(
      "Mesure invalide ou trop éloignée de la cote prévue ({} : {} mm pour {} mm).",
      "Invalid measurement or too far from the expected dimension ({}: {} mm for {} mm).", label, mm(m), mm(expected)));
}

std::optional<double> setting_value(const grbl_settings::SettingsMap& settings, std::uint32_t number) {
  const auto found = settings.find(number);
  if (found == settings.end()) return std::nullopt;
  const auto value = base::read_decimal(i18n::trim(found->second));
  // Zero, negative or unreadable text counts as not read, so no steps are proposed from it.
  if (!value || !positive(*value)) return std::nullopt;
  return value;
}

std::expected<CalibrationReport, std::string> evaluate(const CalibrationPiece& piece,
                                                       const CalibrationMeasures& measures,
                                                       const grbl_settings::SettingsMap& settings) {
  // Has to come before the sums: a valid piece has positive sides, which add_scale divides by.
  // Only the first problem is returned.
  if (auto problems = validate(piece); !problems.empty()) {
    return std::unexpected(std::move(problems.front()));
  }
  // The diagonal of a square boss: 50 mm gives 70.711 mm.
  const double diagonal = piece.boss * std::sqrt(2.0);
  const MeasureCheck checks[] = {
      {measures.outer[0], piece.boss, "relief en X", "boss in X"},
      {measures.outer[1], piece.boss, "relief en Y", "boss in Y"},
      {measures.inner[0], piece.pocket, "poche en X", "pocket in X"},
      {measures.inner[1], piece.pocket, "poche en Y", "pocket in Y"},
      {measures.diagonals[0], diagonal, "diagonale", "diagonal"},
      {measures.diagonals[1], diagonal, "diagonale", "diagonal"},
      {measures.depth, piece.depth, "profondeur", "depth"},
  };
  for (const MeasureCheck& check : checks) {
    // Only a refusal matters here; the accepted values are read again from the measures below.
    // Each given measure is checked, even one whose partner is absent.
    if (auto accepted = check_measure(i18n::text(check.fr, check.en), check.measure, check.expected); !accepted) {
      return std::unexpected(std::move(accepted.error()));
    }
  }

  CalibrationReport report;
  std::vector<double> tool_samples;
  for (std::size_t axis = 0; axis < 2; ++axis) {
    const auto& outer = measures.outer[axis];
    const auto& inner = measures.inner[axis];
    // One size alone cannot separate scale from tool error, so an axis with a single measure is
    // passed over.
    if (outer && inner) tool_samples.push_back(add_scale(report, axis, *outer, *inner, piece, settings));
  }
  if (!tool_samples.empty()) add_tool(report, tool_samples, piece.tool_diameter);
  const auto& [outer_x, outer_y] = measures.outer;
  const auto& [d1, d2] = measures.diagonals;
  // Uses the measured sides rather than the planned ones, so all four measures are needed.
  if (outer_x && outer_y && d1 && d2) add_squareness(report, *outer_x, *outer_y, *d1, *d2);
  if (measures.depth) add_depth(report, *measures.depth, piece.depth);

  const auto inches = settings.find(13);
  if (inches != settings.end() && i18n::trim(inches->second) == "1") {
    report.findings.push_back(
        i18n::text_string("Le contrôleur rapporte ses positions en pouces ($13=1) : Vemro les "
                          "convertit, mais vérifiez que le projet, l'outil et la machine sont tous "
                          "réglés dans la même unité.",
                          "The controller reports positions in inches ($13=1): Vemro converts them, "
                          "but check that the project, the tool and the machine all use the same "
                          "unit."));
  }
  // Each helper adds a finding on every branch, so an empty list means that no group of measures
  // was complete.
  if (report.findings.empty()) {
    return std::unexpected(
        i18n::text_string("Saisissez au moins une paire de mesures (relief et poche d'un même axe), "
                          "les diagonales ou la profondeur.",
                          "Enter at least one pair of measurements (boss and pocket on the same "
                          "axis), the diagonals or the depth."));
  }
  return report;
}

}  // namespace vemro::calibration
