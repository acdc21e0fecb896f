/*
 * Plans measurements of the touch block and compares two of them to detect lost steps.
 * measure_plan gives the plan of a first measurement, and from_results turns a plan and its
 * outcome into a reference. check_plan rebuilds the same measurement from that reference, and
 * compare sets the two results side by side. Nothing is kept between calls, so the caller holds
 * the reference.
 */
#include "probe/position_check.hpp"

#include <cmath>

#include "i18n/number_text.hpp"
#include "i18n/text.hpp"

namespace vemro::position_check {

namespace {

// Positions come with three decimals; a deviation that equals the threshold
// on paper must not pass it through binary rounding (1.1 - 1.0 > 0.1).
constexpr double kRounding = 1e-9;

std::vector<std::string> lost_steps_advice() {
  std::vector<std::string> advice;
  advice.emplace_back(
      i18n::text("Refaites la prise d'origine et le zéro pièce avant le job suivant : la position que croit "
                 "le contrôleur est fausse.",
                 "Home again and redo the work zero before the next job: the position the controller believes "
                 "is wrong."));
  advice.emplace_back(
      i18n::text("Réduisez les accélérations ($120 à $122) et les vitesses maximales ($110 à $112) des axes "
                 "concernés, puis l'avance des opérations.",
                 "Reduce the accelerations ($120 to $122) and maximum rates ($110 to $112) of the affected "
                 "axes, then the feed of the operations."));
  advice.emplace_back(
      i18n::text("Vérifiez la mécanique : courroies tendues, poulies et coupleurs serrés sur les axes des "
                 "moteurs, rails propres, rien qui frotte ou accroche.",
                 "Check the mechanics: belts tight, pulleys and couplers tight on the motor shafts, clean "
                 "rails, nothing rubbing or catching."));
  advice.emplace_back(
      i18n::text("Si le bloc de palpage a été déplacé ou heurté pendant le job, refaites la référence avant "
                 "de conclure.",
                 "If the probe block was moved or knocked during the job, redo the reference before "
                 "concluding."));
  return advice;
}

}  // namespace

DeviationReport compare(const PositionReference& reference, const PositionReference& measured, double threshold) {
  DeviationReport report;
  // NaN, infinity, zero and negative values all fall back to the default.
  report.threshold = std::isfinite(threshold) && threshold > 0 ? threshold : kDefaultThreshold;
  bool any = false;
  std::string beyond;
  for (std::size_t axis = 0; axis < 3; ++axis) {
    const auto& was = reference.corner[axis];
    const auto& now = measured.corner[axis];
    // An axis missing on either side is skipped: its deviation stays empty, which is not the same
    // as a deviation of 0.
    if (!was || !now) continue;
    const double deviation = *now - *was;
    report.deviation[axis] = deviation;
    report.worst = std::max(report.worst, std::fabs(deviation));
    any = true;
    // The sign is ignored for the limit but kept in the text: a reference of 10 and a check of
    // 9.85 give -0.15, beyond a threshold of 0.1. The worst value above also counts axes within
    // the limit.
    if (std::fabs(deviation) > report.threshold + kRounding) {
      if (!beyond.empty()) beyond += ", ";
      // The loop index serves as the Axis value, so the order of `corner` and the numbering of
      // Axis must agree.
      beyond += probe::axis_letter(static_cast<probe::Axis>(axis));
      beyond += ' ';
      beyond += i18n::format_trimmed(deviation, 3);
      beyond += " mm";
    }
  }
  // `worst` is 0 both for a perfect match and when no axis was compared, so `any` tells them
  // apart. In this case `lost` stays false, though nothing was confirmed.
  if (!any) {
    report.message = i18n::text("Rien à comparer : aucun axe palpé à la fois dans la référence et au contrôle.",
                                "Nothing to compare: no axis probed in both the reference and the check.");
  } else if (!beyond.empty()) {
    report.message =
        i18n::format("Écart au-delà de {} mm : {}. Des pas ont probablement été perdus (ou le bloc a bougé).",
                     "Deviation beyond {} mm: {}. Steps were probably lost (or the block moved).",
                     i18n::format_trimmed(report.threshold, 2), beyond);
    report.lost = true;
    report.advice = lost_steps_advice();
  } else {
    report.message = i18n::format("Position juste : écart de {} mm au plus, sous le seuil.",
                                  "Position correct: deviation of {} mm at most, under the threshold.",
                                  i18n::format_trimmed(report.worst, 3));
  }
  return report;
}

std::expected<probe::ProbePlan, std::string> measure_plan(const probe::ProbeBlock& block,
                                                          std::span<const probe::Axis> axes, double tool_diameter,
                                                          const probe::Xyz& start) {
  auto plan = probe::cycle_gcode(block, axes, tool_diameter, start, {0.0, 0.0}, 1);
  // Set only on a plan that was made; an error from cycle_gcode goes back to the caller unchanged.
  if (plan) plan->measure_only = true;
  return plan;
}

// Block, axes, tool diameter and start point all come from the reference, so that a difference
// between the two results comes from the machine or the block and not from other settings. `lift`
// matters only for the way back to the start, which return_gcode adds.
std::expected<probe::ProbePlan, std::string> check_plan(const PositionReference& reference, double lift) {
  auto plan = measure_plan(reference.block, reference.axes, reference.tool_diameter, reference.start);
  if (!plan) return plan;
  return probe::return_gcode(std::move(*plan), lift);
}

PositionReference from_results(const probe::ProbePlan& plan, const probe::ProbeOutcome& outcome) {
  PositionReference reference;
  reference.start = plan.start;
  reference.block = plan.block;
  // The axes are taken in the order of the plan's steps, and check_plan hands them on in that same
  // order.
  for (const auto& step : plan.steps) reference.axes.push_back(step.axis);
  reference.tool_diameter = plan.tool_diameter;
  // Taken over without a check; an axis without a value is left for compare to skip.
  reference.corner = outcome.values;
  return reference;
}

}  // namespace vemro::position_check
