// The pump with a job: character counting against the controller's receive
// buffer, the lines that must go first or wait, and the end of a job.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gcode/fault_explanation.hpp"
#include "machine/job_harness.hpp"
#include "machine/machine.hpp"
#include "machine/machine_harness.hpp"

namespace vemro::machine {
namespace {

using namespace testing;

// A rapid move written with exactly `length` characters.
std::string line_of(std::size_t length) {
  std::string line = "G0 X1.";
  line.resize(length, '0');
  return line;
}

std::size_t bytes_in_flight(const Machine& m) {
  std::size_t bytes = 0;
  for (const auto& line : m.in_flight()) bytes += line.bytes;
  return bytes;
}

TEST(JobStreaming, CountsCharactersAgainstTheReceiveBuffer) {
  const std::string forty = line_of(40);
  FakeController c;
  c.run({
      feed(0, idle_at("0,0,10")),
      start(forty + "\n" + forty + "\n" + forty + "\nX10\nX100\nX1\n"),
      // Three 40-byte lines take 123 bytes: a 3-byte line still fits
      // (123 + 3 + 1 = 127), a 4-byte one does not.
      sent(forty + "\n" + forty + "\n" + forty + "\nX10\n"),
      act([](Machine& m) { EXPECT_EQ(bytes_in_flight(m), 127u); }),
      feed(1, "ok\n"),
      // The end marker follows the last line as soon as it fits.
      sent("X100\nX1\nG4 P0\n"),
      feed(2, "ok\nok\nok\nok\nok\n"),
      act([](Machine& m) { EXPECT_EQ(m.job()->acked_lines, 6u); }),
      feed(3, "ok\n"),
      skip_notices(),
      raised(event::JobStarted{6}),
      raised(event::JobEnded{true}),
  });
}

// A grblHAL keeps lines of up to 256 characters, more than a receive
// buffer of 128 bytes holds.
TEST(JobStreaming, ALongLineGoesAloneAndOthersWaitForIt) {
  const std::string long_line = line_of(200);
  FakeController c;
  c.run({
      feed(0, "[FIRMWARE:grblHAL]\n" + idle_at("0,0,10")),
      start(long_line + "\nX1\n"),
      sent(long_line + "\n"),
      feed(1, "ok\n"),
      sent("X1\nG4 P0\n"),
  });
}

TEST(JobStreaming, SynchronousSendingWaitsForEachAnswer) {
  MachineOptions options;
  options.synchronous_sending = true;
  FakeController c(options);
  c.run({
      feed(0, idle_at("0,0,10")),
      start("X1\nX2\n"),
      sent("X1\n"),
      feed(1, "ok\n"),
      sent("X2\n"),
  });
}

TEST(JobStreaming, AQueuedCommandGoesBeforeTheNextJobLine) {
  const std::string forty = line_of(40);
  FakeController c;
  c.run({
      feed(0, idle_at("0,0,10")),
      start(forty + "\n" + forty + "\n" + forty + "\nX10\nX1\n"),
      sent(forty + "\n" + forty + "\n" + forty + "\nX10\n"),
      act([](Machine& m) {
        core_of(m).queue_line("$#", LineKind::Query);
        core_of(m).pump();
      }),
      nothing_sent(),
      feed(1, "ok\n"),
      sent("$#\nX1\nG4 P0\n"),
      // An error on the query does not touch the job.
      feed(2, "ok\nok\nok\nerror:9\n"),
      act([](Machine& m) { EXPECT_TRUE(in_phase<phase::Finishing>(m)); }),
      nothing_sent(),
      feed(3, "ok\nok\n"),
      skip_notices(),
      raised(event::JobStarted{5}),
      raised(event::Error{std::string(diagnostics::error_text(9)), std::string("$#"), false, 0, 9}),
      raised(event::JobEnded{true}),
  });
}

TEST(JobStreaming, NothingFollowsAProbingMoveBeforeItsAnswer) {
  FakeController c;
  c.run({
      feed(0, idle_at("0,0,10")),
      start("X1\ng38.2 Z-20 F50\nG0 Z5\nX2\n"),
      sent("X1\ng38.2 Z-20 F50\n"),
      feed(1, "ok\n"),
      nothing_sent(),
      feed(2, "ok\n"),
      sent("G0 Z5\nX2\nG4 P0\n"),
  });
}

TEST(JobStreaming, TheEndStopsASpindleTheProgramLeftOn) {
  FakeController c;
  c.run({
      feed(0, idle_at("0,0,10")),
      start("M3 S1000\nM8\nX1\n"),
      skip_notices(),
      sent("M3 S1000\nM8\nX1\nG4 P0\n"),
      feed(1, "ok\nok\nok\nok\n"),
      notice(kNoticeInfo, "spindle stopped at the end of the job (the program did not stop it)"),
      notice(kNoticeInfo, "job finished"),
      notice(kNoticeSent, "M5"),
      notice(kNoticeSent, "M9"),
      sent("?M5\nM9\n"),
      act([](Machine& m) {
        EXPECT_FALSE(m.job());
        // The controller is left in the modes the job set.
        ASSERT_TRUE(m.modal_state());
        EXPECT_EQ(m.modal_state()->spindle, 1);
      }),
  });
}

// Bytes that a controller takes as real-time commands wherever they stand
// never go inside a line.
TEST(JobStreaming, LinesNeverCarryRealTimeBytes) {
  FakeController c;
  c.run({
      act([](Machine& m) {
        core_of(m).queue_line("G0 X1 (go!)", LineKind::Command);
        core_of(m).queue_line("$SD/Run=/a?.nc", LineKind::Command);
        core_of(m).queue_line("G0 X2 ~", LineKind::Command);
        core_of(m).queue_line("G0 X3 \x85", LineKind::Command);
        core_of(m).queue_line("G0\tX4", LineKind::Command);
        core_of(m).pump();
      }),
      notice(kNoticeSent, "G0 X1"),
      notice(kNoticeWarning, "line not sent: the byte “?” would be taken by the controller as a real-time command"),
      notice(kNoticeWarning, "line not sent: the byte “~” would be taken by the controller as a real-time command"),
      notice(kNoticeWarning, "line not sent: the byte 0x85 would be taken by the controller as a real-time command"),
      notice(kNoticeSent, "G0\tX4"),
      sent("G0 X1\nG0\tX4\n"),
  });
}

// A Duet board gets the whole job as a file and runs it; its reports of
// the file position tell how far the job has come.
TEST(JobStreaming, ABoardThatRunsFilesGetsTheJobAsOne) {
  MachineOptions options;
  options.firmware_family = FirmwareFamily::Duet;
  FakeController c(options);
  c.run({
      feed(0, idle_at("0,0,10")),
      act([](Machine& m) { EXPECT_EQ(start_job(m, "X1").error(), CommandError(CommandError::Unsupported)); }),
      act([](Machine& m) {
        m.set_board_file_tools(BoardFileTools{
            [](std::string_view text) { return "G0 " + std::string(text); },
            [](std::string_view name, std::string_view content) { return fmt::format("<{}|{}>", name, content); }});
      }),
      start("X1\n(two)\nX2\nX3\n"),
      notice(kNoticeInfo, "sending file vemro.gcode to the board (18 bytes), then the board runs it"),
      notice(kNoticeInfo, "job started (3 lines)"),
      sent("<vemro.gcode|G0 X1\n(two)\nX2\nX3\n>"),
      act([](Machine& m) {
        ASSERT_EQ(m.in_flight().size(), 1u);
        EXPECT_EQ(m.in_flight().front().text, "M32 \"vemro.gcode\"");
        EXPECT_EQ(m.job()->board_file->line_offsets, (std::vector<std::uint64_t>{0, 6, 12, 15}));
      }),
      feed(1, "ok\n"),
      notice(kNoticeInfo, "the board is running file vemro.gcode"),
      // Lines whose start the board has passed count as done.
      feed(2, "<Run|MPos:0,0,10|WCO:0,0,0|DJ:13,18>\n"),
      act([](Machine& m) {
        EXPECT_TRUE(m.job()->board_file_started);
        EXPECT_EQ(m.job()->acked_lines, 2u);
      }),
      feed(3, "<Run|MPos:0,0,10|WCO:0,0,0|DJ:5,18>\n"),
      act([](Machine& m) { EXPECT_EQ(m.job()->acked_lines, 2u); }),
      feed(4, "[JOB:END|completed|]\n"),
      notice(kNoticeInfo, "job finished"),
      raised(event::JobStarted{3}),
      raised(event::JobEnded{true}),
      nothing_sent(),
  });
}

// A controller that answers every line, a few at a time and late, as a
// real one does while its planner fills and drains.
TEST(JobStreaming, AHundredThousandLinesGoOnceInOrderWithinTheBuffer) {
  constexpr int kLines = 100'000;
  std::vector<std::string> program;
  std::string text;
  std::mt19937 random(7);
  std::uniform_int_distribution<int> coordinate(0, 300);
  for (int i = 0; i < kLines; ++i) {
    program.push_back(fmt::format("G0 X{}.{} Y{}", coordinate(random), i % 10, coordinate(random)));
    text += program.back();
    text += '\n';
  }

  FakeController c;
  Machine& m = c.machine();
  m.feed_bytes(idle_at("0,0,10"), 0);
  ASSERT_TRUE(start_job(m, text));

  std::vector<std::string> sent_lines;
  std::size_t unanswered = 0;
  std::size_t answers = 0;
  std::uniform_int_distribution<std::size_t> burst(1, 4);
  std::uint64_t now = 1;
  for (int turn = 0; m.job() && turn < 10 * kLines; ++turn, ++now) {
    const std::string out = m.flush_output();
    ASSERT_LE(bytes_in_flight(m), 127u);
    for (std::size_t at = 0; at < out.size();) {
      const std::size_t end = out.find('\n', at);
      ASSERT_NE(end, std::string::npos);
      sent_lines.push_back(out.substr(at, end - at));
      at = end + 1;
      ++unanswered;
    }
    std::string answer;
    for (std::size_t n = std::min(unanswered, burst(random)); n > 0; --n, --unanswered, ++answers) answer += "ok\n";
    m.feed_bytes(answer, now);
  }
  ASSERT_FALSE(m.job());
  ASSERT_EQ(sent_lines.size(), program.size() + 1);  // and the end marker
  for (int i = 0; i < kLines; ++i) ASSERT_EQ(sent_lines[i], program[i]) << "line " << i + 1;
  EXPECT_EQ(sent_lines.back(), "G4 P0");
  EXPECT_EQ(answers, sent_lines.size());
  const auto& events = c.unchecked_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events.back(), MachineEvent(event::JobEnded{true}));
}

}  // namespace
}  // namespace vemro::machine
