/*
 * Checks helpers that complete, classify or collect G-code lines. Those that answer yes or no take
 * raw text, so their cases vary letter case, leading zeros, comments and stray characters, while
 * the word filters work on what parse_words returns. The table and list loops stream the input
 * into the failure message, so a failing case names itself.
 */
#include "gcode/gcode_lines.hpp"

#include <gtest/gtest.h>

namespace vemro::gcode {
namespace {

TEST(GcodeLines, ExplicitMotion) {
  struct Case {
    std::string_view line;
    Motion motion;
    uint8_t sub;
    std::string_view out;
  };
  // The motion goes in front only when the line leans on it. Y2 F100 has an axis word and no G
  // word, so Probe with sub-code 3 gives G38.3 Y2 F100. F100 moves nothing, X5 under Cancel has no
  // motion to repeat, and the G words here, even G92, G53 and G10, keep their line as it is. The
  // rest of the text is copied unchanged, as the small z shows.
  constexpr Case kCases[] = {
      {"X5", Motion::G1, 0, "G1 X5"},
      {"Y2 F100", Motion::Probe, 3, "G38.3 Y2 F100"},
      {"z-1", Motion::G2, 0, "G2 z-1"},
      {"G92 X0", Motion::G1, 0, "G92 X0"},
      {"G53 X0", Motion::G0, 0, "G53 X0"},
      {"G10 L20 P1 X0", Motion::G1, 0, "G10 L20 P1 X0"},
      {"G0 X1", Motion::G1, 0, "G0 X1"},
      {"G38.2 Z-5", Motion::G1, 0, "G38.2 Z-5"},
      {"X5", Motion::Cancel, 0, "X5"},
      {"F100", Motion::G1, 0, "F100"},
      {"X5 (comment)", Motion::G1, 0, "X5 (comment)"},
  };
  for (const auto& c : kCases) EXPECT_EQ(explicit_motion(c.line, c.motion, c.sub), c.out) << c.line;
}

TEST(GcodeLines, StartsSpindle) {
  for (std::string_view yes : {"M3 S1000", "m4", "G0 X1 M03", "M3 ; spin up", "(tool) M4"}) {
    EXPECT_TRUE(line_starts_spindle(yes)) << yes;
  }
  // An M3 counts only as a whole word outside comments. M3 ? is a no as well, because a stray
  // character spoils the whole line.
  for (std::string_view no : {"M5", "(M3) G0", "$M3", "M3.1", "; M3", "M3 ?", ""}) {
    EXPECT_FALSE(line_starts_spindle(no)) << no;
  }
}

// A test of the text alone: a probing move anywhere in the line, in either
// case, and nothing else that holds the digits 3 and 8.
TEST(GcodeLines, Probes) {
  for (std::string_view yes : {"G38.2 Z-5 F100", "G21 G91 G38.3 X10 F50", "g38.2z-1", "G38"}) {
    EXPECT_TRUE(line_probes(yes)) << yes;
  }
  // The last two texts end before any digits could follow, so the search must respect the length.
  for (std::string_view no : {"G0 X38", "G138", "G3 X8", "G83 Z-1", "", "G"}) {
    EXPECT_FALSE(line_probes(no)) << no;
  }
}

TEST(GcodeLines, ChangesOffsets) {
  for (std::string_view yes : {"G10 L20 P1 X0", "G43.1 Z1", "G49", "g55", "G59 (sys 6)", "G92 X0", "G92.1"}) {
    EXPECT_TRUE(line_changes_offsets(yes)) << yes;
  }
  // The sub-code decides: G92.1 is a yes above, G92.2 a no here.
  for (std::string_view no : {"G59.1", "G92.2", "G43 H1", "G0 X1", "G5 4?", "(G54)"}) {
    EXPECT_FALSE(line_changes_offsets(no)) << no;
  }
}

TEST(GcodeLines, WordTexts) {
  const auto words = parse_words("T2 M6 G0 X1.5 Y-2 Z3 M0 M1 M6.1 S100");
  ASSERT_TRUE(words);
  using Texts = std::vector<std::string>;
  // T2 appears in both results, because selecting a tool does not stop the program. M6.1 is not
  // M6, so it stays with the ordinary words. Each result keeps the order of the line.
  EXPECT_EQ(words_without_stops(*words), (Texts{"T2", "G0", "X1.5", "Y-2", "Z3", "M6.1", "S100"}));
  EXPECT_EQ(stop_and_tool_words(*words), (Texts{"T2", "M6", "M0", "M1"}));
  EXPECT_EQ(axis_words_text(*words), (Texts{"X1.5", "Y-2", "Z3"}));
}

TEST(GcodeLines, ToolTableUse) {
  // One list holds strings and the other views, so the function must take both.
  const std::vector<std::string> uses = {"G0 X1 ?", "G0 X1", "G43 H1"};
  const std::vector<std::string_view> dynamic = {"G43.1 Z1", "M43"};
  EXPECT_TRUE(any_line_uses_tool_table(uses, 'G'));
  // G43.1 does not count as G43, so the same list is a no for G and a yes for M through M43.
  EXPECT_FALSE(any_line_uses_tool_table(dynamic, 'G'));
  EXPECT_TRUE(any_line_uses_tool_table(dynamic, 'M'));
}

TEST(GcodeLines, AppendLine) {
  std::string program;
  std::vector<uint32_t> marks;
  append_line(program, marks, "G0 X1", 7);
  append_line(program, marks, "G4 P0", 0);
  EXPECT_EQ(program, "G0 X1\nG4 P0\n");
  // There is one mark for each line, in step with the text, and a mark of 0 is stored like the
  // others.
  EXPECT_EQ(marks, (std::vector<uint32_t>{7, 0}));
}

}  // namespace
}  // namespace vemro::gcode
