// Tool changes: what the operator is told, and tools measured on the tool
// setter.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "machine/job_harness.hpp"
#include "machine/machine.hpp"
#include "machine/machine_harness.hpp"

namespace vemro::machine {
namespace {

using namespace testing;

// Parks jobs at tool changes and pauses, then checks what the operator is told and when measuring
// a tool is accepted. The options built here give the machine a tool setter and have tool lengths
// shift the work zero. Tests home the machine first, since measuring is refused until then, and
// run a job up to its stop where the answer depends on one. The last test plays a whole measuring
// sequence against scripted controller answers.
MachineOptions with_setter() {
  MachineOptions options;
  options.length_compensation = LengthCompensationMode::ShiftWorkZero;
  options.tool_setter_position = {10, 20};
  return options;
}

// Work Z is machine Z minus the offset, so the tool stands at -10 - (-20) = 10 above the work
// zero.
constexpr std::string_view kStanding = "<Idle|MPos:0,0,-10|WCO:0,0,-20>\n";

// This overload hides the two-argument one from unqualified lookup, so the call has to name its
// namespace.
void home(Machine& m) { testing::home(m, kStanding); }

TEST(ToolChangeNotice, TheProgramAfterTheStopTellsHowTheLengthIsTaken) {
  std::string far_probe = "T2 M6\n";
  // X0 to X63 make 64 lines, which puts the probing move just past what the notice looks at.
  for (int i = 0; i < 64; ++i) far_probe += "G0 X" + std::to_string(i) + "\n";
  far_probe += "G38.2 Z-30 F100\n";
  struct Case {
    std::string job;
    bool setter;
    LengthStrategy strategy;
    bool warned;
  };
  // A probing move found in time means the program measures the tool itself; failing that, a
  // configured setter is used, and without one the Z zero must be redone. The warning is absent
  // just in the first case.
  const Case cases[] = {
      {"T2 M6\nG38.2 Z-30 F100\nG0 Z5\n", true, LengthStrategy::ProgramMeasures, false},
      {far_probe, true, LengthStrategy::ToolSetter, true},  // the 65th line is not seen
      // A probing move after the next stop is not this tool's.
      {"T2 M6\nG0 X1\nM6 T3\nG38.2 Z-30 F100\n", true, LengthStrategy::ToolSetter, true},
      {"T2 M6\nG0 X1\n", false, LengthStrategy::RedoZero, true},
  };
  for (const auto& k : cases) {
    FakeController c(k.setter ? with_setter() : MachineOptions{});
    Machine& m = c.machine();
    home(m);
    ASSERT_TRUE(start_and_park(m, k.job, kStanding));
    const auto notice = m.tool_change_notice();
    ASSERT_TRUE(notice) << k.job;
    EXPECT_EQ(notice->strategy, k.strategy) << k.job;
    EXPECT_EQ(notice->warning.has_value(), k.warned) << k.job;
    // Measuring needs the reference tool measured first.
    EXPECT_FALSE(notice->can_measure);
  }
}

TEST(ToolChangeNotice, WithoutAToolItSpeaksOfTheNextOne) {
  FakeController c(with_setter());
  Machine& m = c.machine();
  home(m);
  ASSERT_TRUE(start_and_park(m, "M6\nG0 X1\n", kStanding));
  const auto notice = m.tool_change_notice();
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->title, "Tool change");
  EXPECT_EQ(notice->steps[1], "Mount the next tool, tighten the collet and remove the wrench.");
  // The same warning opens the resume confirmation below, there in French.
  EXPECT_EQ(notice->warning, "The new tool is not measured yet: measure it (or redo the Z zero) before resuming.");
  ScopedLanguage french("fr");
  EXPECT_EQ(m.ask_confirmation(ConfirmAction::ResumeJob).prompt,
            "Le nouvel outil n'est pas encore mesuré : mesurez-le (ou refaites le zéro Z) avant de reprendre. Nouvel "
            "outil monté et serré, clé retirée ? La broche va redémarrer et le job reprendre : éloignez les mains de "
            "l'outil.");
}

TEST(ToolMeasurement, RefusesWhatCannotBeMeasured) {
  const std::vector<std::string> probe = {"G91", "G38.2 Z-50 F100", "G0 Z2"};
  {
    FakeController c;
    home(c.machine());
    EXPECT_EQ(c.machine().measure_tool_length(probe, false).error().text(),
              "no tool length sensor in the machine profile");
  }
  FakeController c(with_setter());
  Machine& m = c.machine();
  m.feed_bytes("<Idle|MPos:0,0,-10|WCO:0,0,-20>\n", 0);
  // The machine is not homed yet, so these two refusals also show that the lines are checked
  // before homing is: the valid list further down gets the homing message instead.
  EXPECT_EQ(m.measure_tool_length(std::vector<std::string>{"G91", "G0 Z2"}, false).error(),
            CommandError(CommandError::InvalidValue));
  EXPECT_EQ(m.measure_tool_length(std::vector<std::string>{"G38.2 Z-5 F10", " "}, false).error(),
            CommandError(CommandError::InvalidValue));
  EXPECT_EQ(m.measure_tool_length(probe, false).error().text(),
            "home the machine first: the sensor is located in machine coordinates");
  home(m);
  // With true the tool is measured as a new one, which needs a reference to compare with; false
  // measures the reference itself.
  EXPECT_EQ(m.measure_tool_length(probe, true).error().text(),
            "measure the reference tool first (the one of the work Z zero)");
  EXPECT_EQ(m.measure_tool_for_table(probe, 1).error(), CommandError(CommandError::Unsupported));
}

// A new tool's length moves the work Z zero: under a job parked by a pause,
// which comes back to the numbers of its stop point, it is refused as a
// zero is, nothing sent; at a tool change it is the way on.
TEST(ToolMeasurement, ANewToolIsNotMeasuredUnderAJobParkedByAPause) {
  const std::vector<std::string> probe = {"G91", "G38.2 Z-50 F100", "G0 Z2"};
  FakeController c(with_setter());
  Machine& m = c.machine();
  home(m);
  ASSERT_TRUE(start_job(m, job_beyond_the_receive_buffer()));
  ASSERT_TRUE(m.pause_job(PauseMode::FinishAndRaise));
  run_to_park(m, kStanding);
  ASSERT_TRUE(in_phase<phase::Paused>(m));
  // Drops what parking left in the output, so that the last check sees just what measuring would
  // send.
  m.flush_output();
  // No reference tool was measured either, yet the refusal names the pause: that check comes
  // first.
  EXPECT_EQ(m.measure_tool_length(probe, true).error().text(),
            "the job is paused: moving the work zero now would make it resume elsewhere; abort the job first, or "
            "resume it");
  EXPECT_EQ(m.flush_output(), "");
}

TEST(ToolMeasurement, TheSequenceWaitsForEachProbingResult) {
  FakeController c(with_setter());
  Machine& m = c.machine();
  home(m);
  c.run({
      skip_notices(),
      nothing_sent(),
      act([](Machine& m) {
        // The second line has blanks around it, which are trimmed before it is sent, and it must
        // stay back until the probing line is answered.
        ASSERT_TRUE(m.measure_tool_length(std::vector<std::string>{"G91 G38.2 Z-50 F100", " G91 G0 Z2 "}, false));
      }),
      // The user's absolute distance back after each probing move.
      sent("G91 G38.2 Z-50 F100\nG90\n"),
      nothing_sent(),
      feed(4, "[PRB:10,20,-42.5:1]\nok\nok\n"),
      skip_notices(),
      sent("G91 G0 Z2\nG90\nG4 P0\n$#\n"),
      act([](Machine& m) {
        EXPECT_EQ(m.tool_setter().reference_contact_z, -42.5);
        // The sequence is over once its last lines are sent, even though their answers have not
        // come.
        EXPECT_FALSE(m.tool_setter().sequence_active);
      }),
  });
}

}  // namespace
}  // namespace vemro::machine
