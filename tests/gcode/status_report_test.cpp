/*
 * Checks how a controller's status line is split at its bars and read into one StatusReport. The
 * same object takes report after report, so the tests call parse repeatedly and look at what a
 * field keeps, loses or derives from earlier reports. Machine and work position are tied by the
 * work offset: whichever is sent, the other follows. The second argument of parse scales lengths
 * and feeds to millimetres.
 */
#include "gcode/status_report.hpp"

#include <gtest/gtest.h>

namespace vemro::machine {
namespace {

TEST(GrblState, ParseAndText) {
  struct Case {
    std::string_view field;
    GrblState::Kind kind;
    uint8_t sub;
    std::string_view text;
  };
  // Names must match in case. Hold and Door print their sub-state even when it was not sent, so
  // Hold becomes Hold:0. 300 does not fit the one-byte sub-state and reads as 0.
  constexpr Case kCases[] = {
      {"Idle", GrblState::Idle, 0, "Idle"},      {" Run ", GrblState::Run, 0, "Run"},
      {"Hold:1", GrblState::Hold, 1, "Hold:1"},  {"Hold", GrblState::Hold, 0, "Hold:0"},
      {"Door:+2", GrblState::Door, 2, "Door:2"}, {"Door:300", GrblState::Door, 0, "Door:0"},
      {"Alarm", GrblState::Alarm, 0, "Alarm"},   {"Sleep", GrblState::Sleep, 0, "Sleep"},
      {"idle", GrblState::Unknown, 0, "?"},      {"Tool", GrblState::Unknown, 0, "?"},
  };
  for (const auto& c : kCases) {
    const GrblState state = GrblState::parse(c.field);
    EXPECT_EQ(state.kind, c.kind) << c.field;
    EXPECT_EQ(state.sub_state, c.sub) << c.field;
    EXPECT_EQ(state.to_text(), c.text) << c.field;
  }
}

TEST(StatusReport, WorkOffsetIsKeptBetweenReports) {
  StatusReport report;
  report.parse("Idle|MPos:1.000,2.000,3.000|FS:0,0|WCO:0.500,0.000,0.000", 1.0);
  EXPECT_EQ(report.machine_position, (Axes{1, 2, 3}));
  // Work position is machine position less offset, 1 - 0.5 = 0.5. The offset comes last in this
  // line, so the subtraction has to wait until all fields are read.
  EXPECT_EQ(report.work_position, (Axes{0.5, 2, 3}));

  report.parse("Run|MPos:2.000,2.000,3.000|FS:500,0", 1.0);
  EXPECT_EQ(report.work_offset, (Axes{0.5, 0, 0}));
  // No offset is sent this time, so the stored one is used: 2 - 0.5 = 1.5.
  EXPECT_EQ(report.work_position, (Axes{1.5, 2, 3}));

  report.parse("Run|WPos:0,0,1,9", 1.0);  // a fourth axis is ignored
  // Here the sum runs the other way: work position 0 plus the stored 0.5.
  EXPECT_EQ(report.machine_position, (Axes{0.5, 0, 1}));

  report.parse("Run|MPos:7,7|WCO:1,2", 1.0);  // too few numbers: no position, no offset
  EXPECT_EQ(report.machine_position, (Axes{0.5, 0, 1}));
  // A bad offset clears the stored one, whereas a bad position leaves the old position standing.
  EXPECT_FALSE(report.work_offset);
  EXPECT_EQ(report.state.kind, GrblState::Run);
}

TEST(StatusReport, InchReportsAreScaled) {
  StatusReport report;
  report.parse("Idle|MPos:1,0,0|FS:10,1000|Ov:100,100,100", 25.4);
  EXPECT_EQ(report.machine_position, (Axes{25.4, 0, 0}));
  EXPECT_EQ(report.feed, 254);
  // The factor applies to the feed, 10 x 25.4 = 254, but not to the spindle speed.
  EXPECT_EQ(report.spindle_speed, 1000);
}

TEST(StatusReport, MalformedPiecesAreSkipped) {
  StatusReport report;
  // Pieces that are not numbers are dropped before places are counted, so 1,abc,2,3 is a full
  // position and 500,x,100 gives feed and speed. Ov is left with two of its three numbers and is
  // refused.
  report.parse("Run|MPos:1,abc,2,3|garbage|FS:500,x,100|Bf:15,128|Ln:12|Pn:XPZq|A:SFCM|Ov:1,2,x", 1.0);
  EXPECT_EQ(report.machine_position, (Axes{1, 2, 3}));
  EXPECT_EQ(report.feed, 500);
  EXPECT_EQ(report.spindle_speed, 100);
  EXPECT_EQ(report.buffer, (BufferFree{15, 128}));
  EXPECT_EQ(report.line_number, 12u);
  EXPECT_EQ(report.pins, (Pins{.x = true, .z = true, .probe = true}));
  // S and C both occur, and the spindle reads 2; S alone gives 1.
  EXPECT_EQ(report.accessories, (AccessoryState{2, true, true}));
  EXPECT_FALSE(report.overrides);
}

TEST(StatusReport, FieldsThatLastOnlyOneReport) {
  StatusReport report;
  report.parse("Run|MPos:0,0,0|FS:800,9000|Pn:P|Ln:4|SD:42.5, job.nc |DJ:100,2000,3.5|Ov:120,100,90|A:S", 1.0);
  EXPECT_EQ(report.sd_progress, (SdProgress{42.5, "job.nc"}));
  EXPECT_EQ(report.board_file, (BoardFileProgress{100, 2000, 3.5}));
  EXPECT_EQ(report.overrides, (Overrides{120, 100, 90}));

  // Pins, line number and both progress fields describe one moment, so a report without them
  // clears them. Feed, speed and overrides hold until sent again.
  report.parse("Run|MPos:0,0,0", 1.0);
  EXPECT_EQ(report.pins, Pins{});
  EXPECT_FALSE(report.line_number);
  EXPECT_FALSE(report.sd_progress);
  EXPECT_FALSE(report.board_file);
  EXPECT_EQ(report.feed, 800);
  EXPECT_EQ(report.spindle_speed, 9000);
  EXPECT_EQ(report.overrides, (Overrides{120, 100, 90}));
  EXPECT_EQ(report.accessories.spindle, 1);  // neither Ov nor A: kept

  report.parse("Run|Ov:100,100,100", 1.0);  // Ov without A: everything is off
  EXPECT_EQ(report.accessories, AccessoryState{});

  report.parse("Idle|F:300|Ln:x", 1.0);
  EXPECT_EQ(report.feed, 300);
  // An F field carries no speed, so the earlier 9000 must not linger.
  EXPECT_EQ(report.spindle_speed, 0);
  EXPECT_FALSE(report.line_number);
}

TEST(StatusReport, CardAndBoardProgressEdges) {
  StatusReport report;
  // The percentage is held between 0 and 100, and the file name may be missing; without a readable
  // percentage there is no progress at all.
  report.parse("Run|SD:150,plate.nc", 1.0);
  EXPECT_EQ(report.sd_progress, (SdProgress{100, "plate.nc"}));
  report.parse("Run|SD:-3", 1.0);
  EXPECT_EQ(report.sd_progress, (SdProgress{0, ""}));
  report.parse("Run|SD:abc,plate.nc", 1.0);
  EXPECT_FALSE(report.sd_progress);

  report.parse("Run|DJ:1,2,-1", 1.0);
  // A negative third number means no value for that member, while the first two still count. Fewer
  // than two readable numbers give no progress.
  EXPECT_EQ(report.board_file, (BoardFileProgress{1, 2, std::nullopt}));
  report.parse("Run|DJ:1,x", 1.0);
  EXPECT_FALSE(report.board_file);
  report.parse("Run|DJ:1", 1.0);
  EXPECT_FALSE(report.board_file);
}

}  // namespace
}  // namespace vemro::machine
