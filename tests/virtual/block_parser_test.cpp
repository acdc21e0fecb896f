/*
 * Checks the text side of the simulated controller: clean_line() strips a raw line down to bare
 * upper-case words, and parse_block() turns such a cleaned line into a block of modes and words or
 * into an error number. The two wait functions take the same cleaned text and tell whether a line
 * must wait for the planner to run empty or to have a free slot.
 */
#include "virtual/block_parser.hpp"

#include <gtest/gtest.h>

namespace vemro::virt::cnc {
namespace {

TEST(CncCleanLine, DropsCommentsAndBlanksAndUpperCases) {
  struct Case {
    std::string_view raw;
    std::string_view cleaned;
  };
  // Parentheses are counted by depth, so the text after an inner ")" is still comment until the
  // outer one closes.
  const Case cases[] = {
      {"g1 x10 y-2.5", "G1X10Y-2.5"},
      {"G0 (move (nested) here) X1 ; rest", "G0X1"},
      {"G0 ) X1", "G0X1"},  // a stray ")" never goes below zero
      {"(only a comment)", ""},
      {"  \t ", ""},
      {"$j=g91 x1 f100", "$J=G91X1F100"},
      {"G0\xC2\xA0X1\xE2\x80\x83Y2", "G0X1Y2"},  // Unicode blanks
      {"M3 S\xC3\xA9", "M3S\xC3\xA9"},           // other characters are kept
  };
  for (const Case& c : cases) EXPECT_EQ(clean_line(c.raw), c.cleaned) << c.raw;
}

TEST(CncParseBlock, ErrorNumbers) {
  struct Case {
    std::string_view line;
    uint8_t error;
  };
  // Two codes of one group clash even when each is good alone: M9 clashes with M8, and G53 with
  // G4. A letter without a readable number gives 2, a repeated word 25. G59.1 has its own answer,
  // 29, where G54.1 is plainly unsupported.
  const Case cases[] = {
      {"1G0", 1},        {"G", 2},      {"X1.2.3", 2}, {"X-", 2},   {"G0G1", 21}, {"M7M9", 21}, {"M9M8", 21},
      {"G90G91", 21},    {"G53G4", 21}, {"M3M5", 21},  {"XX", 2},   {"X1X2", 25}, {"T1.5", 23}, {"T300", 38},
      {"N10000000", 27}, {"A1", 20},    {"O1", 20},    {"G5", 20},  {"G1.1", 20}, {"M3.1", 20}, {"M99", 20},
      {"G59.1", 29},     {"G54.1", 20}, {"G38.1", 20}, {"N-1", 27},
  };
  for (const Case& c : cases) {
    auto block = parse_block(c.line);
    ASSERT_FALSE(block.has_value()) << c.line;
    EXPECT_EQ(machine::code_of(block.error()), c.error) << c.line;
  }
}

// The sign of a G number is dropped, so G-1 is G1 and clashes with G38.2 as a second motion. The
// decimals are rounded to one digit: .25 becomes 3.
TEST(CncParseBlock, CodeNumbersUseMagnitudeAndRoundedDigit) {
  auto motion = parse_block("G-1X1");
  ASSERT_TRUE(motion.has_value());
  EXPECT_EQ(motion->motion, gcode::Motion::G1);
  EXPECT_EQ(parse_block("G38.25")->probe_mode, 3);
  EXPECT_EQ(parse_block("G-1G38.2").error(), machine::GrblError::ModalGroupConflict);
}

TEST(CncParseBlock, FieldsOfAFullBlock) {
  // One code from nearly every group, run together without blanks. Work offsets count from 0, so
  // G55 is 1. Coolant codes are kept as a list in their order, repeats included.
  auto block = parse_block("N12G38.2G53G55G18G20G91G93G43.1M4M7M8M8M30G40G61G91.1M56X1Y-2.5Z.5F100S2T3");
  ASSERT_TRUE(block.has_value()) << int(block.error());
  EXPECT_EQ(block->motion, gcode::Motion::Probe);
  EXPECT_EQ(block->probe_mode, 2);
  EXPECT_TRUE(block->g53);
  EXPECT_EQ(block->wcs, 1);
  EXPECT_EQ(block->plane, gcode::Plane::ZX);
  EXPECT_EQ(block->metric, false);
  EXPECT_EQ(block->absolute, false);
  EXPECT_EQ(block->inverse_time, true);
  EXPECT_EQ(block->dynamic_tlo, true);
  EXPECT_EQ(block->spindle, 2);
  EXPECT_EQ(block->coolant, (std::vector<uint8_t>{7, 8, 8}));
  EXPECT_EQ(block->flow, 30);
  // G53 has a flag of its own and does not fill non_modal, although it clashes with G4.
  EXPECT_FALSE(block->non_modal.has_value());
  EXPECT_EQ(block->words.get('N'), 12);
  EXPECT_EQ(block->words.get('Y'), -2.5);
  EXPECT_EQ(block->words.get('Z'), 0.5);
  EXPECT_EQ(block->words.get('T'), 3);

  auto g92 = parse_block("G92.1");
  ASSERT_TRUE(g92.has_value());
  EXPECT_EQ(g92->non_modal, (Code{92, 1}));
  EXPECT_TRUE(parse_block("G43M6H2")->g43);
  EXPECT_TRUE(parse_block("M6")->m6);
}

TEST(CncParseBlock, WaitRules) {
  struct Case {
    std::string_view line;
    bool empty_planner;
    bool slot;
  };
  // A plain move needs a slot, while a line that changes spindle, coolant, offsets or stored
  // positions waits for the moves before it to end. Some need both, as G10L2P1X0 does. "1X" does
  // not parse and waits for nothing, so its error can be answered at once.
  const Case cases[] = {
      {"G1X10", false, true}, {"M3S100", true, false},   {"M30", true, false},     {"M56", false, false},
      {"G4P1", true, false},  {"G10L2P1X0", true, true}, {"G43H1", true, false},   {"G43.1Z1", true, true},
      {"G28", false, true},   {"G28.1", true, false},    {"G38.2Z-5", true, true}, {"G92.1", true, false},
      {"S100", false, false}, {"1X", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(needs_empty_planner(c.line), c.empty_planner) << c.line;
    EXPECT_EQ(needs_planner_slot(c.line), c.slot) << c.line;
  }
}

}  // namespace
}  // namespace vemro::virt::cnc
