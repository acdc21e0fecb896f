/*
 * Checks how measurements of a milled test piece, a boss with a pocket in it, become a calibration
 * report. Each evaluation takes the nominal piece, the measured sides, diagonals and depth, and
 * the controller settings as text; it gives either one error text or findings with proposed
 * setting writes. Expected texts depend on the current language, so a language scope must be alive
 * before the call that builds them. The numbers are chosen so that scale, tool diameter,
 * squareness and depth can be told apart.
 */
#include "probe/calibration.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "support/float_values.hpp"
#include "support/language_scope.hpp"

namespace vemro::calibration {
namespace {

using Lines = std::vector<std::string>;
using vemro::testing::LanguageScope;

using vemro::testing::kNaN;
// Stands for a side that was not measured, which is different from a measured zero.
constexpr std::nullopt_t kNone = std::nullopt;

using Pair = std::array<std::optional<double>, 2>;
// Pairs hold X then Y, except the diagonals, which are the two corner-to-corner lengths. A group
// passed as {} counts as not measured.
CalibrationMeasures measured(Pair outer, Pair inner = {}, Pair diagonals = {}, std::optional<double> depth = {}) {
  CalibrationMeasures m;
  m.outer = outer;
  m.inner = inner;
  m.diagonals = diagonals;
  m.depth = depth;
  return m;
}
CalibrationMeasures depth_only(double depth) { return measured({}, {}, {}, depth); }

// 40 mm boss, 20 mm pocket, 5 mm deep, cut with a 6 mm tool.
CalibrationPiece piece() {
  // The fields not set here keep the type's defaults, which must be valid themselves: the "usable"
  // case expects no problem at all.
  CalibrationPiece p;
  p.boss = 40;
  p.pocket = 20;
  p.depth = 5;
  p.tool_diameter = 6;
  p.stepdown = 2;
  return p;
}

TEST(CalibrationPieceValidate, ChecksInOrder) {
  LanguageScope english("en");
  const std::string positive = "All test piece values must be positive.";
  const std::string tool = "Tool diameter between 0.5 and 12 mm.";
  const std::string boss = "Boss side between 10 and 200 mm.";
  const std::string two = "The pocket must be at least two tool diameters wide.";
  const std::string walls = "The boss walls around the pocket are too thin: enlarge the boss or reduce the pocket.";
  const std::string depth = "Depth of 10 mm at most.";
  const std::string pass = "The depth per pass exceeds the depth or the tool diameter.";
  struct Case {
    const char* what;
    void (*change)(CalibrationPiece&);
    Lines problems;
  };
  // Several cases sit around a limit. Walls are (boss - pocket) / 2: (26 - 20) / 2 = 3 passes, (25
  // - 20) / 2 = 2.5 does not. The depth per pass is held to the larger of depth and tool diameter:
  // 5 passes at depth 3 because the tool is 6, while 7 exceeds both. Tool 13 also makes the 20 mm
  // pocket narrower than 2 x 13 = 26, hence three problems in a fixed order. A value that is not
  // positive hides the rest: safe Z 0 with boss 500 reports only the first message.
  const Case kCases[] = {
      {"usable", [](CalibrationPiece&) {}, {}},
      {"pocket 10 for a 6 mm tool", [](CalibrationPiece& p) { p.pocket = 10; }, {two}},
      {"3 mm walls", [](CalibrationPiece& p) { p.boss = 26, p.tool_diameter = 3; }, {}},
      {"2.5 mm walls", [](CalibrationPiece& p) { p.boss = 25, p.tool_diameter = 3; }, {walls}},
      {"stepdown 5, depth 3", [](CalibrationPiece& p) { p.stepdown = 5, p.depth = 3; }, {}},
      {"stepdown 7, depth 3", [](CalibrationPiece& p) { p.stepdown = 7, p.depth = 3; }, {pass}},
      {"depth 10.5", [](CalibrationPiece& p) { p.depth = 10.5, p.stepdown = 1; }, {depth}},
      {"tool 13, boss 250", [](CalibrationPiece& p) { p.tool_diameter = 13, p.boss = 250; }, {tool, boss, two}},
      {"safe Z 0", [](CalibrationPiece& p) { p.safe_z = 0, p.boss = 500; }, {positive}},
      {"feed not a number", [](CalibrationPiece& p) { p.feed = kNaN; }, {positive}},
  };
  for (const Case& c : kCases) {
    // A fresh piece for each case keeps one change from leaking into the next.
    CalibrationPiece p = piece();
    c.change(p);
    EXPECT_EQ(validate(p), c.problems) << c.what;
  }
}

TEST(CalibrationCheckMeasure, WithinATenthPlusOneMillimetre) {
  LanguageScope english("en");
  // For 40 mm the allowance is 40 / 10 + 1 = 5, bounds included: 35 and 45 pass, 45.5 does not. A
  // missing measurement is no error and stays missing.
  EXPECT_EQ(check_measure("boss in X", 45, 40).value(), 45);
  EXPECT_EQ(check_measure("boss in X", 35, 40).value(), 35);
  EXPECT_EQ(check_measure("boss in X", kNone, 40).value(), kNone);
  EXPECT_EQ(check_measure("boss in X", 45.5, 40).error(),
            "Invalid measurement or too far from the expected dimension (boss in X: 45.5 mm for 40 mm).");
  // Only 0.15 from the expected 0.05, so within the allowance of 1.005; it is refused for being
  // negative.
  EXPECT_FALSE(check_measure("depth", -0.1, 0.05));
  EXPECT_FALSE(check_measure("depth", kNaN, 5));

  const auto refused = evaluate(piece(), measured({45.5, kNone}), {});
  EXPECT_EQ(refused.error(),
            "Invalid measurement or too far from the expected dimension (boss in X: 45.5 mm for 40 mm).");
  LanguageScope french("fr");
  // The expected diagonal is 40 x √2 = 56.569, which allows about 6.66 either way: 56.6 passes and
  // 70 is the one named. The inner French scope takes over from the English one, decimal comma
  // included.
  const auto diagonal = evaluate(piece(), measured({}, {}, {56.6, 70}), {});
  EXPECT_EQ(diagonal.error(), "Mesure invalide ou trop éloignée de la cote prévue (diagonale : 70 mm pour 56,569 mm).");
}

TEST(CalibrationSettingValue, PositiveNumbersOnly) {
  // Blanks around a number are accepted. 104 is left out of the map on purpose of the loop below:
  // an absent setting must read like an unusable one.
  const grbl_settings::SettingsMap settings = {{100, " 800.000 "}, {101, "0"}, {102, "abc"}, {103, "-5"}};
  EXPECT_EQ(setting_value(settings, 100), 800);
  for (std::uint32_t number : {101u, 102u, 103u, 104u}) EXPECT_FALSE(setting_value(settings, number)) << number;
}

TEST(CalibrationEvaluate, ScaleAndStepsPerMm) {
  // Boss and pocket are added for the scale, since a wrong tool diameter enlarges one as much as
  // it shrinks the other: (40.2 + 20.1) / (40 + 20) = 1.005. Y is not measured, so $101 gets no
  // proposal although it is known.
  const CalibrationMeasures measures = measured({40.2, kNone}, {20.1, kNone});
  const grbl_settings::SettingsMap settings = {{100, "800.000"}, {101, "800.000"}};
  {
    LanguageScope english("en");
    const auto report = evaluate(piece(), measures, settings);
    ASSERT_TRUE(report);
    EXPECT_NEAR(*report->scale[0], 1.005, 1e-12);
    EXPECT_FALSE(report->scale[1]);
    // 800 / 1.005 = 796.0199, rounded to three decimals.
    EXPECT_EQ(report->steps_per_mm[0], 796.02);
    EXPECT_EQ(report->writes, (std::vector<SettingProposal>{{100, "796.020"}}));
    EXPECT_EQ(report->findings, (Lines{"X: the machine travels 0.5 % more than requested; steps "
                                       "per mm ($100): 800.000 → 796.020.",
                                       "Effective tool diameter: 6 mm, as expected."}));

    // Without $100 the scale is still reported, but there is no base from which to work out new
    // steps.
    const auto unread = evaluate(piece(), measures, {});
    ASSERT_TRUE(unread);
    EXPECT_TRUE(unread->writes.empty());
    EXPECT_FALSE(unread->steps_per_mm[0]);
    EXPECT_EQ(unread->findings.front(),
              "X: the machine travels 0.5 % more than requested; controller settings not read yet: "
              "the new steps per mm will be proposed once $100 is read.");
  }
  LanguageScope french("fr");
  const auto report = evaluate(piece(), measures, settings);
  EXPECT_EQ(report->findings.front(),
            "X : la machine parcourt 0,5 % de plus que demandé ; pas par mm ($100) : 800,000 → 796,020.");
  // The value meant for the controller keeps its decimal point even when the text shown uses a
  // comma.
  EXPECT_EQ(report->writes.front().value, "796.020");
}

TEST(CalibrationEvaluate, ScaleCorrectButToolWorn) {
  LanguageScope english("en");
  // The sum is still 60, so the scale is 1 and $101 needs no write. The boss is 0.04 too large and
  // the pocket 0.04 too small, which means the tool cuts 6 - 0.04 = 5.96 mm.
  const CalibrationMeasures measures = measured({kNone, 40.04}, {kNone, 19.96});
  const auto report = evaluate(piece(), measures, {{101, "400"}});
  ASSERT_TRUE(report);
  EXPECT_EQ(report->scale[1], 1);
  EXPECT_TRUE(report->writes.empty());
  EXPECT_NEAR(*report->tool_diameter, 5.96, 1e-9);
  EXPECT_EQ(report->findings, (Lines{"Y: scale correct (deviation of 0 %).",
                                     "Effective tool diameter: 5.96 mm (6 mm expected): enter it in the tool library "
                                     "for accurate dimensions (runout, wear, deflection)."}));

  // (39.8 + 19.9) / 60 = 0.995, the opposite direction from the case above. Findings list X before
  // Y.
  const auto shrunk = evaluate(piece(), measured({39.8, 40}, {19.9, 20}), {});
  EXPECT_EQ(shrunk->findings.front(),
            "X: the machine travels 0.5 % less than requested; controller settings not read yet: "
            "the new steps per mm will be proposed once $100 is read.");
  EXPECT_EQ(shrunk->findings[1], "Y: scale correct (deviation of 0 %).");
}

TEST(CalibrationEvaluate, Squareness) {
  LanguageScope english("en");
  // The angle error follows from the squared diagonals: (56.6² - 56.5²) / (4 x 40 x 40) =
  // 0.001767, which is 0.1013° or 0.1767 mm over 100 mm. Boss sides without pocket sides give no
  // scale finding, so squareness stands alone.
  const auto skewed = evaluate(piece(), measured({40, 40}, {}, {56.6, 56.5}), {});
  ASSERT_TRUE(skewed);
  EXPECT_NEAR(*skewed->squareness_deg, 0.1013, 1e-4);
  EXPECT_NEAR(*skewed->squareness_per_100, 0.1767, 1e-4);
  EXPECT_EQ(skewed->findings, Lines{"Squareness: X and Y form an angle of 89.9° (0.18 mm over 100 "
                                    "mm): square the gantry (uprights, Y belts equally tight on "
                                    "both sides)."});

  const auto square = evaluate(piece(), measured({40, 40}, {}, {56.5, 56.5}), {});
  EXPECT_EQ(square->findings, Lines{"Squareness correct: 90° (0 mm over 100 mm)."});
  LanguageScope french("fr");
  const auto skewed_fr = evaluate(piece(), measured({40, 40}, {}, {56.6, 56.5}), {});
  EXPECT_TRUE(
      skewed_fr->findings.front().starts_with("Équerrage : X et Y forment un angle de 89,9° (0,18 mm sur 100 mm)"));
}

TEST(CalibrationEvaluate, DepthInchesAndNothing) {
  LanguageScope english("en");
  const auto depth = evaluate(piece(), depth_only(5.03), {});
  ASSERT_TRUE(depth);
  EXPECT_NEAR(*depth->depth_error, 0.03, 1e-12);
  EXPECT_EQ(depth->findings, Lines{"Depth correct: 5.03 mm for 5 mm expected."});
  // An error of 0.03 mm still counts as correct, while 0.2 mm brings advice.
  const auto deep = evaluate(piece(), depth_only(5.2), {});
  EXPECT_TRUE(deep->findings.front().starts_with(
      "Depth: 5.2 mm for 5 mm expected (deviation 0.2 mm): redo the Z zero touching the stock,"));

  const std::string nothing =
      "Enter at least one pair of measurements (boss and pocket on the same axis), the diagonals "
      "or the depth.";
  EXPECT_EQ(evaluate(piece(), {}, {{13, "0"}}).error(), nothing);
  // One side of a pair alone measures nothing.
  EXPECT_EQ(evaluate(piece(), measured({40, kNone}), {}).error(), nothing);
  // $13=1 is worth reporting by itself, so this succeeds without any measurement, whereas $13=0
  // above ends in the error.
  const auto inches = evaluate(piece(), {}, {{13, " 1 "}});
  ASSERT_TRUE(inches);
  EXPECT_EQ(inches->findings, Lines{"The controller reports positions in inches ($13=1): Vemro "
                                    "converts them, but check that the project, the tool and the "
                                    "machine all use the same unit."});

  // The depth measurement is perfect; the piece is validated too, and its problem becomes the
  // error.
  CalibrationPiece bad = piece();
  bad.pocket = 10;
  EXPECT_EQ(evaluate(bad, depth_only(5), {}).error(), "The pocket must be at least two tool diameters wide.");
}

}  // namespace
}  // namespace vemro::calibration
