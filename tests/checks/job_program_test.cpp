#include "checks/job_program.hpp"

#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "gcode/blank.hpp"
#include "gcode/gcode_text.hpp"
#include "support/language_scope.hpp"

namespace vemro::machine {
namespace {

using vemro::testing::LanguageScope;

struct Kept {
  std::string text;
  std::uint32_t source = 0;
  bool operator==(const Kept&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const Kept& kept) {
    return out << kept.source << ":\"" << kept.text << '"';
  }
};

std::vector<Kept> kept_lines(const JobProgram& program) {
  std::vector<Kept> lines;
  for (std::size_t i = 0; i < program.line_count(); ++i) {
    lines.push_back({std::string(*program.line(i)), program.source_line(i)});
  }
  return lines;
}

JobStop tool_change(std::optional<std::uint32_t> tool, std::optional<std::string> comment = {}) {
  return JobStop{JobStop::ToolChange, tool, false, std::move(comment)};
}

JobStop program_stop(bool optional, std::optional<std::string> comment = {}) {
  return JobStop{JobStop::ProgramStop, std::nullopt, optional, std::move(comment)};
}

TEST(JobProgram, KeepsLinesAndTurnsStopsIntoPlaceholders) {
  struct Case {
    std::string_view text;
    bool tool_changes;
    bool optional_stops;
    std::vector<Kept> lines;
    std::map<std::uint32_t, JobStop> stops;
  };
  const Case cases[] = {
      {"T1\nM6\nG0 X0", true, true, {{"T1", 1}, {"", 2}, {"G0 X0", 3}}, {{1, tool_change(1)}}},
      // Without tool-change pauses the controller gets M6 as it is.
      {"T1\nM6\nG0 X0", false, true, {{"T1", 1}, {"M6", 2}, {"G0 X0", 3}}, {}},
      // The other words of a stop line go first, on a line of their own.
      {"T1 M6\n", true, true, {{"T1", 1}, {"", 1}}, {{1, tool_change(1)}}},
      {"G0 Z5 m6 t3 (drill)", true, true, {{"G0 Z5 T3", 1}, {"", 1}}, {{1, tool_change(3, "drill")}}},
      {"M0", true, true, {{"", 1}}, {{0, program_stop(false)}}},
      {"M1 ; check", true, true, {{"", 1}}, {{0, program_stop(true, "check")}}},
      {"M1", true, false, {{"M1", 1}}, {}},
      // An M0 after a new T word is a manual tool change; a second M0 with
      // the same tool is a plain stop.
      {"T2\nM5 M0 (change to tool 2)\nG1 X1\nM0",
       true,
       true,
       {{"T2", 1}, {"M5", 2}, {"", 2}, {"G1 X1", 3}, {"", 4}},
       {{2, tool_change(2, "change to tool 2")}, {4, program_stop(false)}}},
      {"M6\nM6", true, true, {{"", 1}, {"", 2}}, {{0, tool_change({})}, {1, tool_change({})}}},
      {"T-3 M6\nT7.9 M6",
       true,
       true,
       {{"T-3", 1}, {"", 1}, {"T7.9", 2}, {"", 2}},
       {{1, tool_change(0)}, {3, tool_change(7)}}},
      // Comments, blank lines and "%" go; "$" lines and unreadable lines stay
      // as they are; a T inside a comment is no tool.
      {"%\n(header)\n\n  ; note\ng1x10 (cut) ; end\n$H\nG1 X1-2 M0\nG0 (T5)\n%",
       true,
       true,
       {{"g1x10", 5}, {"$H", 6}, {"G1 X1-2 M0", 7}, {"G0", 8}},
       {}},
      // A lone carriage return ends a line as a line feed does.
      {"G0 X1\r\nG0 X2\rG0 X3\n\r\nG0 X4\r", true, true, {{"G0 X1", 1}, {"G0 X2", 2}, {"G0 X3", 3}, {"G0 X4", 5}}, {}},
      {" \t G0 X1 \t", true, true, {{"G0 X1", 1}}, {}},
      {"X1 )", true, true, {{"X1 )", 1}}, {}},
  };
  for (const auto& c : cases) {
    const auto program = JobProgram::load(c.text, c.tool_changes, c.optional_stops);
    ASSERT_TRUE(program.has_value()) << c.text;
    EXPECT_EQ(kept_lines(*program), c.lines) << c.text;
    EXPECT_EQ(program->stops(), c.stops) << c.text;
  }
}

// The scanner reads lines in blocks of bytes: lines of every length, with
// their comments, blanks and line ends at every place in a block, keep what
// the line rules give.
TEST(JobProgram, KeepsLinesOfAnyLengthAsTheLineRulesGive) {
  std::mt19937 random(16);
  const std::vector<std::string_view> pieces = {"G1",          " X12.5", "Y-3",    "\t",        "  ",
                                                "(cut m6 t2)", "(",      ")",      "; note T1", "F1500",
                                                "%",           "\u00a0", "\u00e9", "Z0.125",    "S9000"};
  const std::vector<std::string_view> ends = {"\n", "\r\n", "\r"};
  std::string text;
  std::vector<Kept> expected;
  std::string buffer;
  for (std::uint32_t number = 1; number <= 3000; ++number) {
    std::string line;
    const int count = std::uniform_int_distribution<int>(0, 12)(random);
    for (int k = 0; k < count; ++k) line += pieces[random() % pieces.size()];
    const bool comment = line.find_first_of("(;") != std::string::npos;
    const std::string kept(comment ? gcode::strip_comments(line, buffer) : gcode::trim_blanks(line));
    if (!kept.empty() && kept != "%") expected.push_back({kept, number});
    text += line;
    // An empty line after a lone CR must not start with a LF: the two would
    // be one CR LF.
    std::string_view end = ends[random() % ends.size()];
    if (line.empty() && text.ends_with('\r') && end.front() == '\n') end = "\r";
    if (number < 3000) text += end;
  }
  const auto program = JobProgram::load(text, true, true);
  ASSERT_TRUE(program.has_value());
  EXPECT_EQ(kept_lines(*program), expected);
  EXPECT_TRUE(program->stops().empty());
}

// A stop line's other words are written as numbers are written, which can
// be longer than they came: the kept text then outgrows the submitted one.
TEST(JobProgram, KeptTextMayOutgrowTheSubmittedOne) {
  std::string text;
  std::vector<Kept> expected;
  std::uint32_t number = 0;
  for (int k = 0; k < 200; ++k) {
    text += "X.1Y.2Z.3M0\nG1 X100.125 Y200.25 Z-1.5 F1500 S18000\n";
    expected.push_back({"X0.1 Y0.2 Z0.3", ++number});
    expected.push_back({"", number});
    expected.push_back({"G1 X100.125 Y200.25 Z-1.5 F1500 S18000", ++number});
  }
  const auto program = JobProgram::load(text, true, true);
  ASSERT_TRUE(program.has_value());
  EXPECT_EQ(kept_lines(*program), expected);
  EXPECT_EQ(program->stops().size(), 200u);
}

TEST(JobProgram, AJobOfCommentsHasNoLines) {
  const auto program = JobProgram::load("(only)\n; comments\n\n%\n", true, true);
  ASSERT_TRUE(program.has_value());
  EXPECT_EQ(program->line_count(), 0u);
  EXPECT_FALSE(program->line(0).has_value());
  EXPECT_EQ(program->source_line(0), 0u);
}

// The cheap test that the queue makes on submission agrees with the load,
// whatever the stops allowed.
TEST(JobProgram, KeepsALineExactlyWhenTheLoadKeepsOne) {
  const struct {
    const char* text;
    bool keeps;
  } cases[] = {
      {"(only)\n; comments\n\n%\n", false},
      {"\r\n  \t\r%\r\n(a) (b) ;c\n", false},
      {"", false},
      {"(a)\rG0 X1", true},
      {"%\n(x)M1(y)\n", true},
      {"; a\r\nM6 T2 ; tool\n", true},
      {"(open comment\nG1 X1 (set) Y2\n", true},
      {"$H", true},
      {"%G0", true},
  };
  for (const auto& c : cases) {
    for (const bool stops : {false, true}) {
      const auto program = JobProgram::load(c.text, stops, stops);
      ASSERT_TRUE(program.has_value()) << c.text;
      EXPECT_EQ(program->line_count() > 0, c.keeps) << c.text << " stops " << stops;
    }
    EXPECT_EQ(JobProgram::keeps_a_line(c.text), c.keeps) << c.text;
  }
}

TEST(JobProgram, DescribesItsStopsInBothLanguages) {
  struct Case {
    JobStop stop;
    std::string_view english;
    std::string_view french;
  };
  const Case cases[] = {
      {tool_change(2), "tool change: tool #2", "changement d'outil : outil n° 2"},
      {tool_change({}), "tool change", "changement d'outil"},
      {program_stop(false), "program stop (M0)", "arrêt programmé (M0)"},
      {program_stop(true), "optional stop (M1)", "arrêt optionnel (M1)"},
  };
  for (const auto& c : cases) {
    {
      LanguageScope english("en");
      EXPECT_EQ(c.stop.describe(), c.english);
    }
    LanguageScope french("fr");
    EXPECT_EQ(c.stop.describe(), c.french);
  }
}

// The tables hold 32-bit offsets and line numbers; a smaller limit shows
// the same bounds on small texts.
TEST(JobProgram, RefusesATextOrALineCountPastTheTableLimit) {
  LanguageScope english("en");
  EXPECT_EQ(JobProgram::kTableLimit, 4294967295u);
  struct Case {
    std::string_view text;
    std::uint64_t limit;
    bool loads;
  };
  const Case cases[] = {
      {"G0\nG1", 4, true},     // kept text "G0G1" ends at 4
      {"G0\nG1", 3, false},    // ... which passes 3
      {"\n\nG0", 3, true},     // three lines
      {"\n\n\nG0", 3, false},  // the fourth line number passes 3
      {"T1 M6", 2, true},      // "T1" and a placeholder
      {"T1 M6", 1, false},
  };
  for (const auto& c : cases) {
    const auto program = JobProgram::load(c.text, true, true, c.limit);
    EXPECT_EQ(program.has_value(), c.loads) << c.text << " limit " << c.limit;
    if (!program) {
      EXPECT_EQ(program.error(), "job too large");
    }
  }
  LanguageScope french("fr");
  EXPECT_EQ(JobProgram::load("G0", true, true, 1).error(), "job trop grand");
}

}  // namespace
}  // namespace vemro::machine
