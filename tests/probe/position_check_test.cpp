/*
 * Checks the pure part of the position check: comparing two measured corners, building the
 * measuring plans and turning probe results into a reference. Deviations are measured minus
 * reference, on the axes present in both, and the largest absolute one is set against the
 * threshold. A check plan is a measuring plan whose first step begins with the way back to the
 * reference start. Contacts come in pairs, and the second one of each pair gives the corner.
 */
#include "probe/position_check.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "support/float_values.hpp"
#include "support/language_scope.hpp"

namespace vemro::position_check {
namespace {

using Lines = std::vector<std::string>;
using probe::Axis;
using vemro::testing::LanguageScope;

using vemro::testing::kNaN;

// Only the corner is set; the comparison cases need nothing else, and an empty axis stands for one
// that was not probed.
PositionReference with_corner(std::optional<double> x, std::optional<double> y, std::optional<double> z) {
  PositionReference reference;
  reference.corner = {x, y, z};
  return reference;
}

TEST(PositionCheckCompare, Verdicts) {
  LanguageScope english("en");
  struct Case {
    const char* what;
    PositionReference reference;
    PositionReference measured;
    double threshold;
    std::string message;
    bool lost;
    double used_threshold;
  };
  // A deviation equal to the threshold passes, which needs a tolerance: -20.2 minus -20.3 is
  // slightly more than 0.1 in binary. Axes beyond the threshold are the ones named, so a Z within
  // it is left out of the message. A threshold of zero, below zero or not a number is replaced by
  // 0.1. With no common axis, nothing is reported as lost.
  const Case kCases[] = {
      {"within", with_corner(-50, std::nullopt, -20), with_corner(-50.03, std::nullopt, -20.01), 0.1,
       "Position correct: deviation of 0.03 mm at most, under the threshold.", false, 0.1},
      {"equal to the threshold", with_corner(std::nullopt, std::nullopt, -20.3),
       with_corner(std::nullopt, std::nullopt, -20.2), 0.1,
       "Position correct: deviation of 0.1 mm at most, under the threshold.", false, 0.1},
      {"only Z in both", with_corner(-50, std::nullopt, -20), with_corner(std::nullopt, -3, -20.5), 0.1,
       "Deviation beyond 0.1 mm: Z -0.5 mm. Steps were probably lost (or the block moved).", true, 0.1},
      {"X beyond, Z within", with_corner(-50, std::nullopt, -20), with_corner(-49.75, std::nullopt, -20.05), 0.1,
       "Deviation beyond 0.1 mm: X 0.25 mm. Steps were probably lost (or the block moved).", true, 0.1},
      {"both beyond", with_corner(-50, -40, 0), with_corner(-50.5, -39.2, 0), 0.25,
       "Deviation beyond 0.25 mm: X -0.5 mm, Y 0.8 mm. Steps were probably lost (or the block "
       "moved).",
       true, 0.25},
      {"threshold 0", with_corner(0, 0, 0), with_corner(0.15, 0, 0), 0,
       "Deviation beyond 0.1 mm: X 0.15 mm. Steps were probably lost (or the block moved).", true, 0.1},
      {"threshold negative", with_corner(0, 0, 0), with_corner(0.05, 0, 0), -1,
       "Position correct: deviation of 0.05 mm at most, under the threshold.", false, 0.1},
      {"threshold not a number", with_corner(0, 0, 0), with_corner(0.15, 0, 0), kNaN,
       "Deviation beyond 0.1 mm: X 0.15 mm. Steps were probably lost (or the block moved).", true, 0.1},
      {"nothing in both", with_corner(-50, std::nullopt, std::nullopt), with_corner(std::nullopt, 1, 2), 0.1,
       "Nothing to compare: no axis probed in both the reference and the check.", false, 0.1},
  };
  for (const Case& c : kCases) {
    const auto report = compare(c.reference, c.measured, c.threshold);
    EXPECT_EQ(report.message, c.message) << c.what;
    EXPECT_EQ(report.lost, c.lost) << c.what;
    // Advice goes with a suspected loss only; a good result, or nothing to compare, has none.
    EXPECT_EQ(report.advice.size(), c.lost ? 4u : 0u) << c.what;
    EXPECT_EQ(report.threshold, c.used_threshold) << c.what;
  }

  const auto report = compare(with_corner(-50, std::nullopt, -20), with_corner(-49.75, 3, -20.05), 0.1);
  // Measured minus reference: -49.75 - (-50) = 0.25, so a positive value lies on the positive side
  // of the reference.
  EXPECT_DOUBLE_EQ(*report.deviation[0], 0.25);
  // Y was measured this time but is absent from the reference, so it gets no value instead of a
  // zero.
  EXPECT_FALSE(report.deviation[1]);
  // Compared with a margin because -20.05 + 20 is not exactly -0.05 in binary.
  EXPECT_NEAR(*report.deviation[2], -0.05, 1e-12);
  EXPECT_DOUBLE_EQ(report.worst, 0.25);
  EXPECT_EQ(report.advice.front(),
            "Home again and redo the work zero before the next job: the position the controller "
            "believes is wrong.");
  EXPECT_EQ(report.advice.back(),
            "If the probe block was moved or knocked during the job, redo the reference before "
            "concluding.");

  LanguageScope french("fr");
  const auto french_report = compare(with_corner(-50, std::nullopt, -20), with_corner(-49.75, 3, -20.05), 0.1);
  EXPECT_EQ(french_report.message,
            "Écart au-delà de 0,1 mm : X 0,25 mm. Des pas ont probablement été perdus (ou le bloc a "
            "bougé).");
  // The controller settings named in the advice stay the same in each language; the words around
  // them are translated.
  EXPECT_EQ(french_report.advice[1],
            "Réduisez les accélérations ($120 à $122) et les vitesses maximales ($110 à $112) des "
            "axes concernés, puis l'avance des opérations.");
}

// Builds both plans from the same block, axes, tool and start, so that the only difference left is
// the way back.
TEST(PositionCheckPlans, MeasureOnlyFromTheReferenceStart) {
  PositionReference reference;
  reference.start = {-120, -80.5, -40};
  reference.axes = {Axis::z, Axis::x};
  reference.tool_diameter = 6;

  const auto measure = measure_plan(reference.block, reference.axes, 6, reference.start);
  ASSERT_TRUE(measure);
  // The measured corner is wanted for comparison, so the plan is marked as one that leaves the
  // work offsets alone.
  EXPECT_TRUE(measure->measure_only);
  EXPECT_EQ(measure->work_system, 1u);
  EXPECT_EQ(measure->origin_shift, (std::array<double, 2>{0, 0}));

  // $27 = 3: the lift is -3, above the start.
  const auto check = check_plan(reference, -3);
  ASSERT_TRUE(check);
  EXPECT_TRUE(check->measure_only);
  // The first three lines bring the tool back: lift, travel, descent to -40. The fourth is already
  // the probing move, relative to that point, which is why the return has to come first.
  const Lines first(check->steps[0].lines.begin(), check->steps[0].lines.begin() + 4);
  EXPECT_EQ(first, (Lines{"G21 G94 G53 G0 Z-3", "G21 G94 G53 G0 X-120 Y-80.5", "G21 G94 G53 G0 Z-40",
                          "G21 G91 G94 G38.2 Z-25 F150"}));
  // The return belongs to the first step alone; the X step is line for line the one used when the
  // reference was taken.
  EXPECT_EQ(check->steps[1].lines, measure->steps[1].lines);

  reference.axes = {Axis::y};
  // Y alone has no top of the block to measure its side depth from, so the plan is refused here as
  // it is for a new reference.
  EXPECT_FALSE(check_plan(reference, -3));
}

TEST(PositionCheckPlans, ReferenceFromResults) {
  probe::ProbeBlock block;
  block.offset = {5, 5, 10};
  const probe::Xyz start = {-120, -80, -40};
  const auto plan = measure_plan(block, std::vector{Axis::x, Axis::z}, 6, start);
  ASSERT_TRUE(plan);
  // Two contacts per step, fast then precise, in the order of the plan: Z first although X was
  // asked for first. The pairs differ, so using a fast contact by mistake would show up below as
  // -70 or -132.
  const std::vector<probe::ProbeContact> contacts = {{0, 0, -60}, {0, 0, -60.5}, {-140, 0, 0}, {-140.25, 0, 0}};
  const auto outcome = probe::results(*plan, contacts);
  ASSERT_TRUE(outcome);
  // A measuring run closes by going back to the start height only, with no line that writes an
  // offset.
  EXPECT_EQ(outcome->closing_lines, Lines{"G21 G94 G53 G0 Z-40"});

  const auto reference = from_results(*plan, *outcome);
  EXPECT_EQ(reference.start, start);
  EXPECT_EQ(reference.block, block);
  EXPECT_EQ(reference.axes, (std::vector{Axis::z, Axis::x}));
  EXPECT_EQ(reference.tool_diameter, 6);
  // From the precise contact, with the 5 mm block offset and half the 6 mm tool: -140.25 + 5 + 3 =
  // -132.25.
  EXPECT_EQ(reference.corner[0], -132.25);
  EXPECT_FALSE(reference.corner[1]);
  // The precise Z contact less the block's 10 mm: -60.5 - 10 = -70.5. The tool diameter plays no
  // part in Z.
  EXPECT_EQ(reference.corner[2], -70.5);
}

}  // namespace
}  // namespace vemro::position_check
