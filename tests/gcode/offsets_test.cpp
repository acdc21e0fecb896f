/*
 * Checks the reading of the bracketed lines in which a controller lists its offsets, probe result
 * and tool table. Each call takes the record to update, one line, and a factor that turns its
 * lengths into millimetres. It returns what the line held, or nothing when the line is refused,
 * and the record gathers values over successive calls.
 */
#include "gcode/offsets.hpp"

#include <gtest/gtest.h>

namespace vemro::machine {
namespace {

TEST(ParameterLine, WorkSystemsAndStoredPositions) {
  WorkOffsets offsets;
  auto line = offsets::parse_parameter_line(offsets, "[G54:1.000,2.000,3.000]", 1.0);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->kind, ParameterLine::WorkSystem);
  // The index counts from 0 and fits work_systems directly: G54 is 0 and G59 is 5. ModalState
  // numbers the same systems from 1.
  EXPECT_EQ(line->work_system, 0);
  EXPECT_EQ(offsets.work_systems[0], (Axes{1, 2, 3}));

  line = offsets::parse_parameter_line(offsets, "[G59:1,0,0]", 25.4);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->work_system, 5);
  EXPECT_EQ(offsets.work_systems[5], (Axes{25.4, 0, 0}));

  // The fourth axis value is dropped.
  line = offsets::parse_parameter_line(offsets, "[G28:1,2,3,4]", 1.0);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->kind, ParameterLine::G28);
  EXPECT_EQ(offsets.g28, (Axes{1, 2, 3}));
  EXPECT_EQ(offsets::parse_parameter_line(offsets, "[G30:0,0,-1]", 1.0)->kind, ParameterLine::G30);
  EXPECT_EQ(offsets::parse_parameter_line(offsets, "[G92:0,0,-2]", 1.0)->kind, ParameterLine::G92);
}

TEST(ParameterLine, ProbeToolLengthAndToolTable) {
  WorkOffsets offsets;
  auto line = offsets::parse_parameter_line(offsets, "[PRB:1.000,2.000,-3.000:0]", 1.0);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->kind, ParameterLine::Probe);
  // The digit after the second colon tells whether the probe touched. The result is both returned
  // and kept in the record.
  EXPECT_EQ(line->probe, (ProbeResult{{1, 2, -3}, false}));
  EXPECT_EQ(offsets.probe, (ProbeResult{{1, 2, -3}, false}));
  EXPECT_TRUE(offsets::parse_parameter_line(offsets, "[PRB:0,0,-5: 1 ]", 1.0)->probe.success);

  ASSERT_TRUE(offsets::parse_parameter_line(offsets, "[TLO:0.000,0.000,2.500]", 1.0));
  EXPECT_EQ(offsets.tool_length_offset, 2.5);
  // With three values the length is the third, Z; a single value is taken as the length itself,
  // here 1 times 25.4.
  EXPECT_EQ(offsets::parse_parameter_line(offsets, "[TLO:1]", 25.4)->kind, ParameterLine::ToolLengthOffset);
  EXPECT_EQ(offsets.tool_length_offset, 25.4);

  // The tool table holds each tool's Z offset, the third of the axis values.
  line = offsets::parse_parameter_line(offsets, "[T:2|0.000,0.000,-12.500|0.000]", 1.0);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->kind, ParameterLine::ToolTableEntry);
  EXPECT_EQ(line->tool, 2u);
  // The x is not a number and is passed over, which leaves 4.5 as the only value and so the
  // offset. The next line repeats tool 2, and its -1 replaces the earlier -12.5.
  ASSERT_TRUE(offsets::parse_parameter_line(offsets, "[T:3|x,4.5]", 1.0));
  ASSERT_TRUE(offsets::parse_parameter_line(offsets, "[T:2|0,0,-1]", 1.0));
  EXPECT_EQ(offsets.tool_table, (std::map<uint32_t, double>{{2, -1}, {3, 4.5}}));
}

TEST(ParameterLine, OtherLinesChangeNothing) {
  WorkOffsets offsets;
  // Filling G92 first gives a refused line something to damage: against an empty record, a wrongly
  // cleared value would go unnoticed.
  offsets::parse_parameter_line(offsets, "[G92:1,2,3]", 1.0);
  const WorkOffsets before = offsets;
  // Refused are lines with too few axis values, a probe without its success digit, a tool without
  // a readable number or offset, unknown names and missing brackets.
  for (std::string_view line :
       {"[G92:1,2]", "[G59.1:1,2,3]", "[G53:1,2,3]", "[TLO:]", "[PRB:1,2,-3]", "[PRB:1,2:1]", "[T:x|1]", "[T:1]",
        "[T:1|]", "G54:1,2,3", "[G54:1,2,3", "[VER:1.1h.20190825:]", "[]", "[", "[MSG:Caution: Unlocked]"}) {
    EXPECT_FALSE(offsets::parse_parameter_line(offsets, line, 1.0)) << line;
  }
  EXPECT_EQ(offsets, before);
}

}  // namespace
}  // namespace vemro::machine
