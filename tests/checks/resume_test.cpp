#include "checks/resume.hpp"

#include <string>

#include <gtest/gtest.h>

#include "i18n/language.hpp"

namespace vemro::resume {
namespace {

class ResumeTest : public ::testing::Test {
 protected:
  void SetUp() override { i18n::set_language("en"); }
  void TearDown() override { i18n::set_language("fr"); }
};

ResumeRequest at_line(uint32_t line, double safe_z = 5.0, double top = 0.0) {
  ResumeRequest r;
  r.line = line;
  r.safe_z = safe_z;
  r.material_top = top;
  return r;
}

using Kind = ResumeRefusal::Kind;

TEST_F(ResumeTest, PreambleRestoresUnitsWorkSystemToolAndSpindle) {
  const std::string job =
      "G20 G55\n"                 // 1
      "T2 M6\n"                   // 2
      "G43.1 Z0.5\n"              // 3
      "M3 S12000\n"               // 4
      "M8\n"                      // 5
      "G0 Z0.4\n"                 // 6
      "G0 X1 Y2\n"                // 7
      "G1 Z-0.1 F20\n"            // 8
      "G2 X2 Y2 I0.5 J0 ; arc\n"  // 9
      "X3\n"                      // 10
      "M30\n";                    // 11
  ResumeRequest request = at_line(10, 5.0, 0.0);
  request.plunge_feed = 250;
  request.spindle_delay = 2;
  const auto plan = build_plan(job, request);
  ASSERT_TRUE(plan.has_value()) << plan.error().text();
  EXPECT_EQ(plan->line, 10u);
  EXPECT_DOUBLE_EQ(plan->position[0], 2 * 25.4);
  EXPECT_DOUBLE_EQ(plan->position[2], -0.1 * 25.4);
  EXPECT_EQ(plan->remaining, 2u);
  EXPECT_EQ(plan->gcode,
            "(Job resumed at line 10)\n"
            "G17 G21 G90 G94 G55\n"
            "G21 G43.1 Z12.7\n"
            "G21 G0 Z5\n"
            "G21 G0 X50.8 Y50.8\n"
            "M3 S12000\n"
            "G4 P2\n"
            "M8\n"
            "G21 G1 Z-2.54 F250\n"
            "G17 G20 G90 G94 G55 F20\n"
            "G2 X3\n"
            "M30\n");
  ASSERT_EQ(plan->warnings.size(), 3u);
  EXPECT_EQ(plan->warnings[0], "Check that tool T2 is mounted and the Z zero is right before resuming.");
  EXPECT_EQ(plan->warnings[1],
            "Resuming inside the material: the tool goes down at the plunge rate to the resume point.");
  EXPECT_EQ(plan->warnings[2],
            "Safe height (5 mm) is below the program's rapid moves (10.16 mm): check that no clamp is in the way "
            "to the resume point.");

  i18n::set_language("fr");
  const auto french = build_plan(job, request);
  ASSERT_TRUE(french.has_value());
  EXPECT_EQ(french->gcode.substr(0, french->gcode.find('\n')), "(Reprise du job à la ligne 10)");
  EXPECT_EQ(french->warnings[0], "Vérifiez que l'outil T2 est monté et que le zéro Z est juste avant de reprendre.");
}

TEST_F(ResumeTest, Refusals) {
  struct Case {
    std::string job;
    ResumeRequest request;
    ResumeRefusal refusal;
    std::string text;
  };
  const Case cases[] = {
      {"G0 X0 Y0 Z5\nG1 X1\n",
       at_line(3),
       {Kind::NothingToResume},
       "Nothing to resume: the requested line is past the end of the program."},
      {"G0 X0 Y0 Z5\nG1 X1 F9\n(end)\n%\n\n", at_line(3), {Kind::NothingToResume}, ""},
      {"G0 X0 Y0 Z5\nG93 G1 X1 F9\nX2\n",
       at_line(3),
       {Kind::InverseTime},
       "Inverse time feed (G93) at the resume point: cannot resume here."},
      {"G0 X0 Y0 Z5\nG1 X1 F9 X$\nX2\n",
       at_line(3),
       {Kind::UnreadableLine, 'X', 2},
       "Line 2 is unreadable: cannot resume."},
      {"G0 X0 Y0 Z5\nG1 X1 F9\n",
       at_line(2, 0.99, 0.0),
       {Kind::SafeHeightTooLow, 'X', 0, 0.99, 0.0},
       "Safe height too low (0.99 mm): it must be at least 1 mm above the stock top (0 mm), otherwise the rapid "
       "move to the resume point would go through the material or the clamps."},
      // G53 makes its axes unknown; the search forward stops at a cut in the material.
      {"G0 X0 Y0 Z5\nG53 G0 Z-1\nG1 X5 Z-1 F100\n",
       at_line(3),
       {Kind::PositionUnknown, 'Z'},
       "Z position unknown at the resume point (start of the job, G28/G30 return or G53 machine coordinates): "
       "resume earlier, or start the job again from the beginning."},
      {"G1 X5 F100\n", at_line(1), {Kind::PositionUnknown, 'X'}, ""},
  };
  for (const auto& c : cases) {
    const auto plan = build_plan(c.job, c.request);
    ASSERT_FALSE(plan.has_value()) << c.job;
    EXPECT_EQ(plan.error(), c.refusal) << c.job;
    if (!c.text.empty()) {
      EXPECT_EQ(plan.error().text(), c.text);
    }
  }
  // A safe height exactly 1 mm above the stock passes.
  EXPECT_TRUE(build_plan("G0 X0 Y0 Z5\nG1 X1 F9\n", at_line(2, 1.0, 0.0)).has_value());
}

TEST_F(ResumeTest, StartOfTheJobMovesForwardUntilThePositionIsKnown) {
  const std::string job = "G0 X1 Y1\nG0 Z5\nG1 Z-1 F100\nG1 X9\n";
  for (uint32_t line : {0u, 1u}) {
    const auto plan = build_plan(job, at_line(line));
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->line, 3u);
    EXPECT_EQ(plan->remaining, 2u);
    ASSERT_FALSE(plan->warnings.empty());
    EXPECT_EQ(plan->warnings[0],
              "Resume point moved forward to line 3, the first place where the position is known (stop at the "
              "start of the job): the lines before it cut nothing; the program's modes, spindle and coolant are "
              "restored.");
  }
}

TEST_F(ResumeTest, PassStartAndHeightsAboveTheSafeHeight) {
  const std::string job = "G0 X0 Y0 Z8\nG1 Z-1 F100\nG1 X10\nG1 Y10\n";
  ResumeRequest request = at_line(4);
  request.pass_start = true;
  const auto plan = build_plan(job, request);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->line, 2u);  // the line before which the tool was above the stock
  // Resuming at Z 8, above the safe height: no plunge line.
  EXPECT_EQ(plan->gcode,
            "(Job resumed at line 2)\n"
            "G17 G21 G90 G94 G54\n"
            "G21 G0 Z8\n"
            "G21 G0 X0 Y0\n"
            "G17 G21 G90 G94 G54\n"
            "G1 Z-1 F100\n"
            "G1 X10\n"
            "G1 Y10\n");
  EXPECT_EQ(plan->remaining, 3u);
}

TEST_F(ResumeTest, RestKeepsCommentsAndRepairsOnlyTheFirstModalMove) {
  const std::string job = "G0 X0 Y0 Z1\nG1 Z-1 F100\n  X5 (first)  \n(only a comment)\n%\n\nG92 X0\nX7\nX8\n";
  const auto plan = build_plan(job, at_line(3));
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->gcode,
            "(Job resumed at line 3)\n"
            "G17 G21 G90 G94 G54\n"
            "G21 G0 Z5\n"
            "G21 G0 X0 Y0\n"
            "G21 G1 Z-1 F300\n"
            "G17 G21 G90 G94 G54 F100\n"
            "G1 X5 (first)\n"
            "(only a comment)\n"
            "G92 X0\n"
            "X7\n"
            "X8\n");
  EXPECT_EQ(plan->remaining, 4u);

  // G10/G92 lines keep the mode remembered; the next move gets it.
  const auto later = build_plan("G0 X0 Y0 Z1\nG1 Z-1 F100\nG92 X0\nX7\nX8\n", at_line(3));
  ASSERT_TRUE(later.has_value());
  EXPECT_NE(later->gcode.find("G92 X0\nG1 X7\nX8\n"), std::string::npos);
  // The G92 warning is only for offsets before the resume point.
  EXPECT_EQ(later->warnings.size(), 1u);
}

TEST_F(ResumeTest, ExecutedTextKeepsEarlyLinesAndReducesLaterOnes) {
  const std::string job = "G0 Z5 (a)\r\nT1 M6\nG1 X1 F9 ; cut\nT2 M6 (b)\nM0\nG1 X2\nG1 X3\n";
  EXPECT_EQ(executed_text(job, 6, 3), "G0 Z5 (a)\nT1 M6\nG1 X1 F9\n");
  EXPECT_EQ(executed_text(job, 7, 2), "G0 Z5 (a)\nG1 X1 F9\nG1 X2\n");
  EXPECT_EQ(executed_text(job, 0, 0), "");
  EXPECT_EQ(executed_text(job, 2, 0), "G0 Z5\n");  // 0 counts as 1: nothing is copied as it is
}

TEST_F(ResumeTest, SuggestedLineBacksOffButNotBeforeAReachedPause) {
  // 600 moves, one source line each, after a comment line; a tool change
  // at source line 402 stops the job before streamed line 401.
  std::string job = "(header)\n";
  for (int k = 1; k <= 600; ++k) job += k == 401 ? "M6 T2\n" : "G1 X" + std::to_string(k) + " F100\n";
  EXPECT_EQ(suggest_line(job, 500, true, true, 128), 402u + 1);
  // Without the pause the suggestion is 128 streamed lines back.
  EXPECT_EQ(suggest_line(job, 500, false, true, 128), 373u + 1);
  EXPECT_EQ(suggest_line(job, 100, false, true, 128), 1u);
  EXPECT_EQ(suggest_line(job, 9000, false, true, 0), 601u + 1);  // acked past the end counts as the end
}

// The line offered is one that a plan takes whatever the stock top: the
// line asked for, or the latest earlier one before which the position is
// known, or none, and the job starts again from the beginning.
TEST_F(ResumeTest, TheOfferedLineIsOneThatAPlanTakes) {
  // The first cut plunges from a height that nothing before it gave.
  const std::string plunge = "T1 M6\nM3 S1000\nG0 X5 Y5\nG1 Z-1 F300\nG1 X9\n";
  const std::string rapids = "T1 M6\nG0 Z5\nG0 X0 Y0\nG1 Z-1 F300\n";
  // Z is lost to a machine move, then a stop comes before the next cut.
  const std::string lifted = "G0 X0 Y0 Z5\nG1 Z-1 F300\nG1 X9\nG53 G0 Z0\nM0\nG1 X5\n";
  struct Case {
    std::string_view gcode;
    uint32_t line;
    std::optional<uint32_t> offered;
  };
  const Case kCases[] = {
      {plunge, 1, std::nullopt},  // the search stops at the tool change
      {plunge, 0, std::nullopt},
      {plunge, 3, std::nullopt},  // and at the plunge
      {rapids, 1, std::nullopt},
      {rapids, 2, 2},  // moves forward past the rapids
      {lifted, 3, 3},
      {lifted, 5, 4},  // back to the machine move
      {lifted, 6, 4},
      {lifted, 9, 4},  // past the end
  };
  for (const Case& c : kCases) {
    const auto offered = resumable_line(c.gcode, c.line);
    EXPECT_EQ(offered, c.offered) << c.gcode << " at " << c.line;
    if (!offered) continue;
    for (const double top : {-50.0, 0.0, 50.0}) {
      const auto plan = build_plan(c.gcode, at_line(*offered, top + 1, top));
      EXPECT_TRUE(plan.has_value()) << c.gcode << " at " << *offered << ": " << plan.error().text();
    }
  }
}

// A tool's share of a resume is made of its own lines: those from the
// change that mounts it to the next change.
TEST_F(ResumeTest, EachToolSharesOnlyItsOwnLinesAfterTheResumePoint) {
  const std::string job =
      "G21 G90\n"                      // 1: the tool mounted at the start
      "G0 Z5\n"                        // 2
      "T1 M6\n"                        // 3: its T word is sent before the change
      "G1 X1 F100\n"                   // 4
      "G1 X2\n"                        // 5
      "G1 X3\n"                        // 6
      "G1 X4\n"                        // 7
      "T2\n"                           // 8: chosen, still cutting with tool 1
      "M6\n"                           // 9
      "(tool 2)\n"                     // 10
      "G1 Y1\n"                        // 11
      "G1 Y2\n";                       // 12
  const uint32_t tools[] = {1, 2, 7};  // 7: never changed to, so mounted at the start
  struct Case {
    uint32_t line;
    std::vector<double> shares;
  };
  const Case kCases[] = {
      {1, {1.0, 1.0, 1.0}},  {2, {1.0, 1.0, 2.0 / 3}}, {5, {0.8, 1.0, 0.0}},  {9, {0.0, 1.0, 0.0}},
      {11, {0.0, 1.0, 0.0}}, {12, {0.0, 0.5, 0.0}},    {13, {0.0, 0.0, 0.0}},
  };
  for (const auto& c : kCases) EXPECT_EQ(tool_shares_from(job, c.line, tools), c.shares) << c.line;
  // A job without tool changes is the mounted tool's from end to end.
  const uint32_t one[] = {3};
  EXPECT_EQ(tool_shares_from("G0 Z5\nG1 X1 F9\nG1 X2\nG1 X3\n", 2, one), std::vector<double>{0.75});
  EXPECT_EQ(tool_shares_from("", 1, one), std::vector<double>{0.0});
}

// Lone carriage returns end lines as in the job loader, so that the
// suggested line, the executed part and the resume point name the same line.
TEST_F(ResumeTest, LoneCarriageReturnsEndLines) {
  const std::string job = "G0 X0 Y0 Z5\rT1 M6\r\nG1 X1 F9\rG1 X2\n";
  EXPECT_EQ(suggest_line(job, 4, true, true, 0), 4u);
  EXPECT_EQ(executed_text(job, 4, 4), "G0 X0 Y0 Z5\nT1 M6\nG1 X1 F9\n");
  const auto plan = build_plan(job, at_line(4));
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->line, 4u);
  EXPECT_EQ(plan->remaining, 1u);
  EXPECT_TRUE(plan->gcode.ends_with("\nG1 X2\n")) << plan->gcode;
}

TEST_F(ResumeTest, LineTests) {
  EXPECT_TRUE(line_sets_work_offset("G10 L20 P1 Z0"));
  EXPECT_TRUE(line_sets_work_offset("g10 l2 p2 x1 z-3 (probe)"));
  EXPECT_FALSE(line_sets_work_offset("G10 L20 P1 X0"));
  EXPECT_FALSE(line_sets_work_offset("G10 L1 P1 Z0"));
  EXPECT_FALSE(line_sets_work_offset("G92 Z0"));
  EXPECT_FALSE(line_sets_work_offset("G10 L2 Z\""));

  EXPECT_EQ(line_units("G20 G0 X1 G21"), LineUnits::Millimetres);
  EXPECT_EQ(line_units("G21 G20 ; G21"), LineUnits::Inches);
  EXPECT_EQ(line_units("G20.1 X1"), LineUnits::Unchanged);
  EXPECT_EQ(line_units("X1-2"), LineUnits::Unchanged);
}

}  // namespace
}  // namespace vemro::resume
