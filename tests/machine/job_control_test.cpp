// The life of a job: its start, the pauses with their park and resume, the
// stops, and what alarms and errors do to it.
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "checks/preflight_report.hpp"
#include "gcode/fault_explanation.hpp"
#include "machine/job_harness.hpp"
#include "machine/machine.hpp"
#include "machine/machine_harness.hpp"
#include "support/language_scope.hpp"

namespace vemro::machine {
namespace {

using namespace testing;

// "X1.000…": a move written with exactly 40 characters; three of them fill
// the receive buffer, so a job of them is still streaming.
std::string long_move(int x) {
  std::string line = fmt::format("X{}.", x);
  line.resize(40, '0');
  return line;
}

// A spindle line, then long moves at X1, X2, ...
std::string cutting_job(int moves) {
  std::string text = "G1 F500 M3 S10000\n";
  for (int x = 1; x <= moves; ++x) text += long_move(x) + "\n";
  return text;
}

TEST(JobStart, RefusesWhatCannotStart) {
  FakeController c;
  Machine& m = c.machine();
  m.feed_bytes("<Alarm|MPos:0,0,0>\n", 0);
  EXPECT_EQ(start_job(m, "X1").error(), CommandError(CommandError::Alarm));
  m.feed_bytes("<Hold:0|MPos:0,0,0>\n", 0);
  EXPECT_EQ(start_job(m, "X1").error().text(), "command refused: the machine is not idle (Hold:0)");
  m.feed_bytes(idle_at("0,0,10"), 0);
  EXPECT_EQ(start_job(m, "(nothing)\n\n%\n").error(), CommandError(CommandError::EmptyJob));
  // The loader's own reason reaches the user.
  m.set_job_size_limit(2);
  EXPECT_EQ(start_job(m, "X1\nX2\nX3\n").error().text(), "invalid value: job too large");
  m.set_job_size_limit(JobProgram::kTableLimit);
  ASSERT_TRUE(start_job(m, "X1"));
  EXPECT_EQ(start_job(m, "X2").error(), CommandError(CommandError::JobRunning));
  // No confirmation, no job.
  FakeController other;
  other.machine().feed_bytes(idle_at("0,0,10"), 0);
  EXPECT_EQ(other.machine().start_job("X1", 42, ConfirmAction::StartJob, {}).error(),
            CommandError(CommandError::ConfirmationMissing));
}

// A job's checks read what the start-up queries bring, and a query that
// reaches a controller already running the job is refused as busy: a job
// starts only once all four are answered.
TEST(JobStart, WaitsForTheAnswersToTheStartupQueries) {
  const CommandError unread(CommandError::ControllerUnread);
  std::optional<CheckedJob> checked;
  FakeController c;
  c.run({
      open_at(0),
      sent("?"),
      feed(100, idle_at("0,0,10")),
      start_refused(unread),  // before they go
      tick(1500),
      sent("?$I\n$$\n$#\n$G\n"),
      feed(1600, "[VER:1.1h.20190825:]\nok\n$130=300.000\nok\n"),
      start_refused(unread),  // "$#" and "$G" not answered yet
      // A job checked meanwhile, to start once they are answered: its
      // check read no offsets, and it is refused as unread, not as a
      // machine that changed during its check.
      act([&checked](Machine& m) { checked = check_job("G0 X1\n", m.job_check_basis(), {}); }),
      feed(1700, "[G54:0.000,0.000,0.000]\nok\n[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]\nok\n"),
      act([&checked](Machine& m) {
        const auto prompt = m.ask_confirmation(ConfirmAction::StartJob);
        const auto late = m.start_checked_job(std::move(*checked), prompt.token, ConfirmAction::StartJob);
        ASSERT_FALSE(late);
        EXPECT_EQ(late.error(), CommandError(CommandError::ControllerUnread));
        EXPECT_TRUE(start_job(m, "G0 X1\n"));
      }),
  });
}

// FluidNC places its machine space in its homing configuration, read once
// its "$I" answer has named it: a job waits for those reads too, and one
// the board cannot answer (an axis with no homing) counts as answered.
TEST(JobStart, WaitsForFluidNcsHomingConfiguration) {
  const CommandError unread(CommandError::ControllerUnread);
  FakeController c;
  c.run({
      open_at(0),
      sent("?"),
      feed(100, idle_at("0,0,10")),
      tick(1500),
      sent("?$I\n$$\n$#\n$G\n"),
      feed(1600, "[VER:3.7.8 FluidNC v3.7.8:]\nok\n$130=300.000\n$131=200.000\n$132=80.000\nok\n"),
      feed(1700, "ok\n[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]\nok\n"),
      skip_notices(),
      // As many as the receive buffer takes, the rest as answers come.
      sent("$/axes/x/homing/mpos_mm\n$/axes/x/homing/positive_direction\n$/axes/y/homing/mpos_mm\n"
           "$/axes/y/homing/positive_direction\n"),
      start_refused(unread),
      feed(1800,
           "$/axes/x/homing/mpos_mm=0.000\nok\n$/axes/x/homing/positive_direction=false\nok\n"
           "$/axes/y/homing/mpos_mm=0.000\nok\n$/axes/y/homing/positive_direction=false\nok\n"),
      sent("$/axes/z/homing/mpos_mm\n$/axes/z/homing/positive_direction\n"),
      feed(1850, "$/axes/z/homing/mpos_mm=0.000\nok\n"),
      start_refused(unread),  // Z's direction not answered yet
      feed(1900, "error:3\n"),
      act([](Machine& m) {
        EXPECT_FALSE(m.machine_space());  // Z's direction unknown: not checked
        EXPECT_TRUE(start_job(m, "G0 X1\n"));
      }),
  });
}

TEST(JobStart, ABlockedStartNamesItsLinesAndKeepsTheConfirmation) {
  std::string text;
  for (int i = 1; i <= 11; ++i) text += fmt::format("X{}\n", i);
  FakeController c;
  Machine& m = c.machine();
  m.feed_bytes(idle_at("0,0,10"), 0);
  const auto prompt = m.ask_confirmation(ConfirmAction::StartJob);
  const auto refused = m.start_job(text + "M100\n", prompt.token, ConfirmAction::StartJob, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, CommandError::PreflightBlocked);
  ASSERT_TRUE(refused.error().report);
  EXPECT_FALSE(refused.error().report->ok());
  c.run({
      notice(kNoticeWarning,
             "pre-send check, line 12: command M100 is not supported by GRBL 1.1: the job would stop with an error"),
      no_notices(),
  });
  const auto started = m.start_job(text, prompt.token, ConfirmAction::StartJob, {});
  ASSERT_TRUE(started);
  EXPECT_EQ(started->lines, 11u);
}

// FinishAndRaise lets the moves already sent finish, then raises Z and
// stops spindle and coolant; the resume goes back over the stop point and
// down, restores the job's modes, and names the motion of the next line.
TEST(JobPause, FinishAndRaiseParksAndResumes) {
  const std::string a = long_move(1), b = long_move(2);
  FakeController c;
  c.run({
      feed(0, idle_at("0,0,10")),
      start(cutting_job(4)),
      sent("G1 F500 M3 S10000\n" + a + "\n" + b + "\n"),
      act([](Machine& m) { m.pause_job(PauseMode::FinishAndRaise); }),
      skip_notices(),
      sent("G4 P0\n"),
      feed(1, "ok\nok\nok\n"),
      nothing_sent(),
      feed(2, "ok\n"),
      sent("?"),
      // A report while moving does not count; standing idle does.
      feed(3, "<Run|MPos:2,0,10|WCO:0,0,0|FS:500,10000>\n"),
      nothing_sent(),
      feed(4, "<Idle|MPos:2,0,10|WCO:0,0,0|FS:0,10000>\n"),
      notice(kNoticeSent, "G21 G94 G53 G0 Z20"),
      notice(kNoticeSent, "M5"),
      sent("G21 G94 G53 G0 Z20\nM5\nG4 P0\n"),
      feed(5, "ok\nok\nok\n"),
      act([](Machine& m) { EXPECT_TRUE(in_phase<phase::Retracted>(m)); }),
      feed(6, "<Idle|MPos:2,0,20|WCO:0,0,0|FS:0,0>\n"),
      notice(kNoticeInfo, "pause: Z raised, spindle and coolant off"),
      raised(event::JobStarted{5}),
      raised(event::JobPaused{}),
      act([](Machine& m) { ASSERT_TRUE(resume_job(m)); }),
      skip_notices(),
      raised(event::Resuming{}),
      sent("G21 G90 G94 G54\nM3 S10000\nG4 P4\nG21 G94 G0 Z10\nG17 G21 G90 G94 G54 F500\nG1 " + long_move(3) + "\n"),
  });
}

// A resume while the moves of a pause with retract still finish calls the
// park off: the job's lines go on behind the pause's marker, which is
// passed over when answered, and no park follows. It was refused as "no
// paused job to resume", and once another pause held the machine on its
// way, answered "resuming" while the park still came.
TEST(JobPause, AResumeBeforeThePauseParksCallsTheParkOff) {
  FakeController c;
  c.run({
      feed(0, idle_at("0,0,10")),
      start(cutting_job(4)),
      sent("G1 F500 M3 S10000\n" + long_move(1) + "\n" + long_move(2) + "\n"),
      act([](Machine& m) { m.pause_job(PauseMode::FinishAndRaise); }),
      skip_notices(),
      sent("G4 P0\n"),
      act([](Machine& m) {
        ASSERT_TRUE(resume_job(m));
        EXPECT_TRUE(in_phase<phase::Streaming>(m));
      }),
      notice(kNoticeInfo, "resuming"),
      raised(event::JobStarted{5}),
      raised(event::Resuming{}),
      nothing_sent(),
      feed(1, "ok\nok\nok\n"),
      sent(long_move(3) + "\n" + long_move(4) + "\nG4 P0\n"),
      // The pause's marker.
      feed(2, "ok\n<Idle|MPos:2,0,10|WCO:0,0,0|FS:0,10000>\n"),
      nothing_sent(),
      act([](Machine& m) { EXPECT_TRUE(in_phase<phase::Finishing>(m)); }),
      feed(3, "ok\nok\nok\n"),
      skip_notices(),
      raised(event::JobEnded{true}),
  });
}

// What a job parked at `stop` sends to resume once the operator has moved
// the tool to `moved_to`; "" when it did not park or resume.
std::string resumed_from(std::string_view job, std::string_view stop, std::string_view moved_to) {
  FakeController c;
  Machine& m = c.machine();
  m.feed_bytes(idle_at("0,0,10"), 0);
  if (!start_and_park(m, job, idle_at(stop))) return "";
  m.flush_output();
  m.feed_bytes(idle_at(moved_to), 3);
  if (!resume_job(m)) return "";
  return m.flush_output();
}

// The way back from wherever the operator left the tool: up first when it
// stands lower than the stop, across to the stop, then down to it (slowly
// near the stock), spindle first.
TEST(JobPause, TheResumeGoesBackToTheStopPoint) {
  struct Case {
    std::string moved_to;
    std::string back;
  };
  const Case cases[] = {
      {"10,10,5", "G21 G94 G0 X2 Y0\nG21 G94 G1 Z-1 F300\n"},
      {"10,10,-3", "G21 G94 G0 Z-1\nG21 G94 G0 X2 Y0\n"},
      {"2,0,-1", ""},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(resumed_from("M3 S10000\nG1 Z-1 F100\nG1 X2\nM0\nG1 X3\n", "2,0,-1", k.moved_to),
              "G21 G90 G94 G54\nM3 S10000\nG4 P4\n" + k.back + "G17 G21 G90 G94 G54 F100\nG1 X3\nG4 P0\n")
        << k.moved_to;
  }
}

// With the spindle off and the stop above the stock, the tool may stay
// high: an absolute job's next Z says where to go. An incremental one's
// lines count from wherever the tool stands, and its whole rest ran 10 mm
// high, whether the pause came in its G91 part or before it.
TEST(JobPause, AnIncrementalJobComesBackToItsStopHeight) {
  struct Case {
    std::string job;
    std::string resume;
  };
  const std::string back = "G21 G90 G94 G54\nG21 G94 G0 X2 Y0\n";
  const Case cases[] = {
      {"G0 Z5\nG90 G0 X2\nM0\nG0 X1\n", back + "G17 G21 G90 G94 G54\nG0 X1\nG4 P0\n"},
      {"G0 Z5\nG91 G0 X2\nM0\nG0 X1\n", back + "G21 G94 G0 Z5\nG17 G21 G91 G94 G54\nG0 X1\nG4 P0\n"},
      {"G0 Z5\nG90 G0 X2\nM0\nG0 X3\nG91 G1 Z-1 F100\n",
       back + "G21 G94 G0 Z5\nG17 G21 G90 G94 G54\nG0 X3\nG91 G1 Z-1 F100\nG4 P0\n"},
  };
  for (const auto& k : cases) EXPECT_EQ(resumed_from(k.job, "2,0,5", "10,10,15"), k.resume) << k.job;
}

TEST(JobPause, AnInchJobIsLiftedInMillimetres) {
  FakeController c;
  c.run({
      feed(0, idle_at("0,0,10")),
      start("G20 G1 F20 M3 S10000\n" + long_move(1) + "\n" + long_move(2) + "\n" + long_move(3) + "\n"),
      act([](Machine& m) { m.pause_job(PauseMode::FinishAndRaise); }),
      feed(1, "ok\nok\nok\nok\n"),
      act([](Machine& m) { EXPECT_TRUE(m.controller_inches()); }),
      feed(2, "<Idle|MPos:50.8,0,-5|WCO:0,0,-15|FS:0,10000>\n"),
      skip_notices(),
      sent("G20 G1 F20 M3 S10000\n" + long_move(1) + "\n" + long_move(2) + "\nG4 P0\n?G21 G94 G53 G0 Z5\nM5\nG4 P0\n"),
      feed(3, "ok\nok\nok\n<Idle|MPos:50.8,0,5|WCO:0,0,-15|FS:0,0>\n"),
      act([](Machine& m) { EXPECT_FALSE(m.controller_inches()); }),
      act([](Machine& m) { ASSERT_TRUE(resume_job(m)); }),
      skip_notices(),
      // The job's own inches come back with its preamble.
      sent("G21 G90 G94 G54\nM3 S10000\nG4 P4\nG21 G94 G0 Z10\nG17 G20 G90 G94 G54 F20\nG1 " + long_move(3) +
           "\nG4 P0\n"),
  });
}

TEST(JobPause, HoldThenStopTheSpindleAndWarmItUpAgain) {
  MachineOptions options;
  options.silent_link_ms = 1'000'000;
  FakeController c(options);
  c.run(opened_and_read(idle_at("0,0,10")));
  c.run({
      start(cutting_job(4)),
      skip_notices(),
      sent("G1 F500 M3 S10000\n" + long_move(1) + "\n" + long_move(2) + "\n"),
      act([](Machine& m) { m.pause_job(PauseMode::HoldSpindleOff); }),
      notice(kNoticeInfo, "pause: feed hold"),
      sent("!"),
      feed(1510, "<Hold:1|MPos:1,0,10|WCO:0,0,0|FS:100,10000>\n"),
      nothing_sent(),
      // GRBL would drop a cycle start while the hold still slows down.
      act([](Machine& m) {
        const auto resumed = resume_job(m);
        ASSERT_FALSE(resumed);
        EXPECT_EQ(resumed.error().text(),
                  "resume refused: the machine is still slowing down to its hold (Hold:1); "
                  "resume once it has stopped (Hold:0)");
        EXPECT_TRUE(in_phase<phase::Held>(m));
      }),
      nothing_sent(),
      feed(1520, "<Hold:0|MPos:1,0,10|WCO:0,0,0|FS:0,10000>\n"),
      notice(kNoticeInfo, "pause: spindle stopped"),
      sent("\x9E"),
      raised(event::JobStarted{5}),
      raised(event::JobPaused{}),
      act([](Machine& m) { ASSERT_TRUE(resume_job(m)); }),
      notice(kNoticeInfo, "resuming: spindle restarted, waiting before moving on"),
      sent("\x9E"),
      tick(5519),
      sent("?"),
      tick(5520),
      notice(kNoticeInfo, "resuming"),
      raised(event::Resuming{}),
      sent("~"),
      act([](Machine& m) { EXPECT_TRUE(in_phase<phase::Streaming>(m)); }),
  });
}

// A resume that comes right after the pause, before any report shows the
// hold, finds a moving machine still braking: GRBL would drop its cycle
// start. Before, it was answered as done, the job read running and the
// machine stayed held.
TEST(JobPause, AResumeBeforeTheHoldShowsWaitsForTheMachineToStop) {
  const std::string_view slowing =
      "resume refused: the machine is still slowing down to its hold (Hold:1); resume once it has stopped (Hold:0)";
  FakeController c;
  c.run({
      feed(0, idle_at("0,0,10")),
      start("G21 G91\nG1 X-60 F6000\nG1 X60 F6000\nG90\n"),
      skip_notices(),
      sent("G21 G91\nG1 X-60 F6000\nG1 X60 F6000\nG90\nG4 P0\n"),
      feed(1, "<Run|MPos:-5,0,10|WCO:0,0,0|FS:6000,0>\n"),
      act([](Machine& m) { ASSERT_TRUE(m.pause_job(PauseMode::FinishAndRaise)); }),
      skip_notices(),
      sent("!"),
      act([&](Machine& m) {
        const auto resume = [&m] {
          const auto resumed = resume_job(m);
          return resumed ? std::string("resumed") : resumed.error().text();
        };
        EXPECT_EQ(resume(), slowing);
        // The next report may still be one the controller sent before it
        // read the hold.
        m.feed_bytes("<Run|MPos:-10,0,10|WCO:0,0,0|FS:6000,0>\n", 2);
        EXPECT_EQ(resume(), slowing);
        EXPECT_TRUE(in_phase<phase::Held>(m));
      }),
      nothing_sent(),
      feed(3, "<Hold:1|MPos:-12,0,10|WCO:0,0,0|FS:3000,0>\n"),
      feed(4, "<Hold:0|MPos:-13,0,10|WCO:0,0,0|FS:0,0>\n"),
      raised(event::JobStarted{4}),
      raised(event::JobPaused{}),
      act([](Machine& m) { ASSERT_TRUE(resume_job(m)); }),
      skip_notices(),
      // Every line is in the controller: the end of the job is marked again.
      sent("~G4 P0\n"),
      act([](Machine& m) { EXPECT_TRUE(in_phase<phase::Finishing>(m)); }),
  });
}

// A job held by a plain pause, seen holding, and resumed with a cycle start.
std::vector<Step> held_and_resumed() {
  return {
      feed(0, idle_at("0,0,10")),
      start(cutting_job(4)),
      skip_notices(),
      sent("G1 F500 M3 S10000\n" + long_move(1) + "\n" + long_move(2) + "\n"),
      act([](Machine& m) { m.pause_job(PauseMode::Hold); }),
      skip_notices(),
      sent("!"),
      feed(1, "<Hold:0|MPos:1,0,10|WCO:0,0,0|FS:0,10000>\n"),
      raised(event::JobStarted{5}),
      raised(event::JobPaused{}),
      act([](Machine& m) { ASSERT_TRUE(resume_job(m)); }),
      sent("~"),
      notice(kNoticeInfo, "resuming"),
      raised(event::Resuming{}),
  };
}

TEST(JobPause, APlainHoldResumesWithCycleStart) {
  FakeController c;
  c.run(held_and_resumed());
  c.run({
      // The operator holds and resumes at the controller itself: the hold
      // is seen, then seen complete.
      feed(2, "<Hold:0|MPos:1,0,10|WCO:0,0,0>\n"),
      no_events(),
      feed(2, "<Hold:0|MPos:1,0,10|WCO:0,0,0>\n"),
      raised(event::JobPaused{}),
      feed(3, "<Run|MPos:1,0,10|WCO:0,0,0>\n"),
      raised(event::Resuming{}),
  });
}

// A status query that went just before the cycle start is answered with the
// hold the cycle start ends: the reports after it show the machine running,
// and so does the job. It had been taken as a new hold, never seen standing,
// and the job read paused while the machine ran.
TEST(JobPause, AHoldReportedFromBeforeTheResumeLeavesTheJobRunning) {
  FakeController c;
  c.run(held_and_resumed());
  c.run({
      feed(2, "<Hold:0|MPos:1,0,10|WCO:0,0,0>\n"),
      feed(3, "<Run|MPos:1.5,0,10|WCO:0,0,0>\n"),
      act([](Machine& m) { EXPECT_TRUE(in_phase<phase::Streaming>(m)); }),
      no_events(),
      feed(4, "ok\n"),
      sent(long_move(3) + "\n"),
  });
}

// A pause that would change nothing is refused, and nothing is sent: the
// job is already held, parked or being stopped, or, for a pause that lets
// the moves sent finish, already on its way to a stop where it parks.
TEST(JobPause, APauseThatWouldChangeNothingIsRefused) {
  const std::string streaming = cutting_job(4);
  const std::string stopping = "X1\nM0\nX2\n";  // its first stop's marker goes with its first line
  struct Case {
    const std::string& job;
    void (*reach)(Machine&);
    PauseMode mode;
    std::string_view english;
    std::string_view french;
  };
  const Case cases[] = {
      {streaming, [](Machine& m) { ASSERT_TRUE(m.pause_job(PauseMode::Hold)); }, PauseMode::HoldSpindleOff,
       "the job is already paused", "le job est déjà en pause"},
      {stopping, [](Machine& m) { run_to_park(m, idle_at("1,0,10")); }, PauseMode::FinishAndRaise,
       "the job is already paused", "le job est déjà en pause"},
      {streaming, [](Machine& m) { m.stop_job(); }, PauseMode::Hold, "the job is being stopped",
       "le job est en cours d'arrêt"},
      {streaming, [](Machine& m) { ASSERT_TRUE(m.pause_job(PauseMode::FinishAndRaise)); }, PauseMode::FinishAndRaise,
       "the job is already pausing", "le job est déjà en train de se mettre en pause"},
      {stopping, [](Machine&) {}, PauseMode::FinishAndRaise, "program stop (M0): the job is already stopping there",
       "arrêt programmé (M0) : le job s'arrête déjà là"},
  };
  for (const auto& k : cases) {
    for (const std::string_view language : {"en", "fr"}) {
      SCOPED_TRACE(k.english);
      FakeController c;
      const ScopedLanguage scope(language);
      Machine& m = c.machine();
      m.feed_bytes(idle_at("0,0,10"), 0);
      ASSERT_TRUE(start_job(m, k.job));
      k.reach(m);
      m.flush_output();
      const auto refused = m.pause_job(k.mode);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().text(), language == "en" ? k.english : k.french);
      EXPECT_EQ(m.flush_output(), "");
    }
  }
}

TEST(JobToolChange, ParksAtTheTopOfTheTravelAndTellsWhatToDo) {
  FakeController c;
  c.run({
      feed(0, "<Idle|MPos:-100,-100,-40|WCO:-100,-100,-50>\n"),
      act([](Machine& m) {
        core_of(m).queue_line("$H", LineKind::Command);
        core_of(m).pump();
      }),
      // GRBL 1.1h as usually built: Z tops out at machine 0.
      feed(1, "ok\n$27=2\n[OPT:VNMH,15,128]\n$130=300\n$131=200\n$132=80\n"),
      skip_notices(),
      sent("$H\n$#\n"),
      feed(2, "ok\n"),
      start("T2 M6 (flat 6mm)\nX1\n"),
      skip_notices(),
      sent("T2\nG4 P0\n"),
      feed(3, "ok\nok\n"),
      sent("?"),
      feed(4, "<Idle|MPos:-100,-100,-40|WCO:-100,-100,-50|FS:0,0>\n"),
      sent("G21 G94 G53 G0 Z-2\nG4 P0\n"),
      feed(5, "ok\nok\n<Idle|MPos:-100,-100,-2|WCO:-100,-100,-50|FS:0,0>\n"),
      notice(kNoticeSent, "G21 G94 G53 G0 Z-2"),
      notice(kNoticeInfo,
             "tool change: tool #2: spindle stopped, Z raised; change the tool, then resume when you are ready"),
      raised(event::Homed{}),
      raised(event::JobStarted{3}),
      raised(event::ToolChangePause{2, std::string("flat 6mm")}),
      act([](Machine& m) {
        const auto notice = m.tool_change_notice();
        ASSERT_TRUE(notice);
        EXPECT_EQ(notice->strategy, LengthStrategy::RedoZero);
        EXPECT_EQ(notice->title, "Tool change: tool #2");
        EXPECT_EQ(notice->steps[1], "Mount tool #2, tighten the collet and remove the wrench.");
        EXPECT_EQ(notice->comment, "flat 6mm");
        EXPECT_TRUE(notice->z_raised);
        EXPECT_EQ(m.ask_confirmation(ConfirmAction::ResumeJob).prompt,
                  "The Z zero has not been redone since the stop: if the new tool is not the same length, the "
                  "depth will be wrong. Tool #2 mounted and tightened, wrench removed? The spindle will restart and "
                  "the job resume: keep your hands away from the tool.");
        EXPECT_EQ(m.job()->acked_lines, 2u);
        ASSERT_TRUE(resume_job(m));
        EXPECT_EQ(m.tool_in_spindle(), 2u);
      }),
      skip_notices(),
      sent("G21 G90 G94 G54\nG17 G21 G90 G94 G54\nG0 X1\nG4 P0\n"),
  });
}

TEST(JobToolChange, TheRetractDependsOnWhatIsKnownOfTheTravel) {
  struct Case {
    bool homed;
    std::string settings;
    std::string lift;
  };
  // GRBL 1.1h as usually built, 300 x 200 x 80 mm: Z tops out at machine
  // 0. Where it does not tell where its space lies, nor its travel, the top
  // is not known either.
  const std::string grbl = "[OPT:VNMH,15,128]\n$130=300\n$131=200\n$132=80\n";
  const Case cases[] = {
      {true, grbl, "G21 G94 G53 G0 Z-0.5"},
      {false, grbl + "$20=0\n", "G21 G94 G53 G0 Z-30"},
      {false, grbl + "$20=1\n$27=3\n", "G21 G94 G53 G0 Z-3"},
      {true, "", "G21 G94 G53 G0 Z-30"},
      {false, "$20=1\n$27=3\n$130=300\n$131=200\n$132=80\n", "G21 G94 G53 G0 Z-30"},
  };
  for (const auto& k : cases) {
    FakeController c;
    Machine& m = c.machine();
    const std::string idle = "<Idle|MPos:0,0,-40|WCO:0,0,-50>\n";
    m.feed_bytes(idle + k.settings, 0);
    if (k.homed) home(m, idle);
    ASSERT_TRUE(start_job(m, "M6\nX-1\n"));
    m.flush_output();
    m.feed_bytes("ok\n" + idle, 1);
    ASSERT_FALSE(m.in_flight().empty());
    EXPECT_EQ(m.in_flight().front().text, k.lift) << k.settings;
  }
}

TEST(JobProgramStop, ParksWithoutARetract) {
  FakeController c;
  c.run({
      feed(0, idle_at("0,0,10")),
      start("X1\nM0 (check the clamps)\nX2\n"),
      skip_notices(),
      sent("X1\nG4 P0\n"),
      feed(1, "ok\nok\n"),
      sent("?"),
      feed(2, idle_at("1,0,10")),
      sent("G4 P0\n"),
      feed(3, "ok\n" + idle_at("1,0,10")),
      notice(kNoticeInfo, "program stop (M0): machine stopped, spindle off; resume when you are ready"),
      raised(event::JobStarted{3}),
      raised(event::ProgramStopPause{false, std::string("check the clamps")}),
      act([](Machine& m) { EXPECT_FALSE(m.tool_change_notice()); }),
  });
}

TEST(JobAlarms, APausedJobSurvivesAnAlarmThatKeepsThePosition) {
  FakeController c;
  Machine& m = c.machine();
  m.feed_bytes(idle_at("0,0,10"), 0);
  ASSERT_TRUE(start_and_park(m, "M0\nX1\n", idle_at("0,0,10")));
  m.feed_bytes("ALARM:4\n", 3);
  EXPECT_TRUE(in_phase<phase::Paused>(m));
  m.feed_bytes("ALARM:1\n", 4);
  EXPECT_FALSE(m.job());
  // A streaming job ends at any alarm.
  m.feed_bytes(idle_at("0,0,10"), 5);
  ASSERT_TRUE(start_job(m, "X1\n"));
  m.feed_bytes("ALARM:2\n", 6);
  EXPECT_FALSE(m.job());
}

// A board that restarts by itself has lost the position the paused job
// would come back to: the job ends. GRBL keeps its position through a
// restart, and the paused job stays.
TEST(JobAlarms, APausedJobEndsWhenTheBoardRestartsByItself) {
  for (const FirmwareFamily family : {FirmwareFamily::Smoothieware, FirmwareFamily::Grbl}) {
    SCOPED_TRACE(static_cast<int>(family));
    MachineOptions options;
    options.firmware_family = family;
    FakeController c(options);
    Machine& m = c.machine();
    const std::string greeting = "Grbl 1.1h ['$' for help]\n";
    m.feed_bytes(greeting, 0);  // the link's first, then its start-up queries answered
    for (int turn = 0; turn < 8 && !m.in_flight().empty(); ++turn) {
      m.flush_output();
      m.feed_bytes("ok\n", 1);
    }
    m.feed_bytes(idle_at("0,0,10"), 1);
    ASSERT_TRUE(start_and_park(m, "M0\nX1\n", idle_at("0,0,10")));
    m.feed_bytes(greeting, 3);
    EXPECT_EQ(m.job().has_value(), family == FirmwareFamily::Grbl);
  }
}

// A Marlin or Smoothieware board that restarted by itself counts from zero
// where it stood: a job would run from a work zero no longer on the work.
// Its start is refused, nothing sent, until the machine is homed again, or,
// with homing off, until every axis is zeroed again. Before, it started at
// once. GRBL keeps its position through a restart.
TEST(JobStart, AfterABoardsOwnRestartAJobWaitsForAHomingOrANewZero) {
  struct Case {
    const char* name;
    FirmwareFamily family;
    const char* homing;   // the $22 line the controller reports
    const char* refusal;  // none: the start goes at once
  };
  const Case cases[] = {
      {"homing on", FirmwareFamily::Smoothieware, "$22=1\n",
       "job not started: the board restarted by itself and has lost its position and work offsets. Home the machine "
       "again ($H) and set the work zero again, then start the job"},
      {"homing unknown", FirmwareFamily::Marlin, "",
       "job not started: the board restarted by itself and has lost its position and work offsets. Home the machine "
       "again ($H) and set the work zero again, then start the job"},
      {"homing off", FirmwareFamily::Smoothieware, "$22=0\n",
       "job not started: the board restarted by itself and has lost its work offsets. Set the work zero of every "
       "axis again (X, Y and Z), then start the job"},
      {"GRBL", FirmwareFamily::Grbl, "$22=1\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MachineOptions options;
    options.firmware_family = c.family;
    FakeController fake(options);
    Machine& m = fake.machine();
    std::uint64_t now = 0;
    // Every line sent is answered, then a report comes.
    const auto answer = [&] {
      for (int turn = 0; turn < 8 && !(m.in_flight().empty() && m.pending().empty()); ++turn) {
        m.flush_output();
        m.feed_bytes("ok\n", ++now);
      }
      m.feed_bytes(idle_at("0,0,10"), ++now);
      m.flush_output();
    };
    const auto greet = [&] {
      m.feed_bytes("Grbl 1.1h ['$' for help]\n", ++now);
      m.feed_bytes(c.homing, ++now);
      answer();
    };
    greet();  // the link's first greeting
    greet();  // the board's own restart
    if (!c.refusal) {
      EXPECT_TRUE(m.work_zero_known());
      EXPECT_TRUE(start_job(m, "X1\n"));
      continue;
    }
    EXPECT_FALSE(m.work_zero_known());
    EXPECT_EQ(start_job(m, "X1\n").error().text(), c.refusal);
    EXPECT_EQ(m.flush_output(), "");
    ASSERT_TRUE(m.set_work_zero_axes(true, true, false, 0));
    answer();
    EXPECT_FALSE(m.work_zero_known()) << "Z is not zeroed yet";
    EXPECT_EQ(start_job(m, "X1\n").error().text(), c.refusal);
    ASSERT_TRUE(m.set_work_zero_axes(false, false, true, 0));
    answer();
    EXPECT_TRUE(m.work_zero_known());
    if (std::string_view(c.homing) != "$22=0\n") {
      EXPECT_EQ(start_job(m, "X1\n").error().text(), c.refusal) << "zeroed, not homed";
      {
        const vemro::testing::LanguageScope french("fr");
        EXPECT_TRUE(start_job(m, "X1\n").error().text().starts_with(
            "job non démarré : la carte a redémarré d'elle-même et a perdu sa position"));
      }
      ASSERT_TRUE(m.home(std::nullopt));
      answer();
      EXPECT_TRUE(m.homed());
    }
    const auto started = start_job(m, "X1\n");
    EXPECT_TRUE(started) << started.error().text();
  }
}

TEST(JobStop, ARejectedLineStopsTheJobByHoldThenReset) {
  FakeController c;
  c.run(opened_and_read(idle_at("0,0,10")));
  c.run({
      start("X1\nX2\n"),
      skip_notices(),
      sent("X1\nX2\nG4 P0\n"),
      feed(10, "error:20\n"),
      skip_notices(),
      sent("!"),
      feed(20, "<Hold:1|MPos:1,0,10|WCO:0,0,0>\n"),
      nothing_sent(),
      feed(30, "<Hold:0|MPos:1,0,10|WCO:0,0,0>\n"),
      sent("\x18"),
      // Answers to lines sent before the reset are not the job's.
      feed(40, "ok\nok\n"),
      act([](Machine& m) { ASSERT_TRUE(m.job()); }),
      feed(50, "Grbl 1.1h ['$' for help]\n"),
      skip_notices(),
      raised(event::JobStarted{2}),
      raised(event::Error{std::string(diagnostics::error_text(20)), std::string("X1"), true, 1, 20}),
      raised(event::ControllerGreeted{"Grbl 1.1h ['$' for help]", ControllerKind::Grbl}),
      raised(event::JobEnded{false}),
  });
}

TEST(JobStop, AStopThatNeverReachesAStandstillIsForced) {
  MachineOptions options;
  options.silent_link_ms = 1'000'000;
  FakeController c(options);
  c.run(opened_and_read(idle_at("0,0,10")));
  c.run({
      start("X1\nX2\n"),
      act([](Machine& m) { m.stop_job(); }),
      skip_notices(),
      sent("X1\nX2\nG4 P0\n!"),
      feed(1600, "<Run|MPos:1,0,10|WCO:0,0,0>\n"),
      tick(11500),
      sent("?"),
      tick(11501),
      sent("\x18"),
      // No greeting: the reset watch gives up, and the job is over.
      tick(14102),
      act([](Machine& m) { EXPECT_FALSE(m.job()); }),
  });
}

// A Duet board holds only a file it runs: a '!' would be dropped while
// the job's file is still on its way, so the stop resets the board at once
// (its translator makes that the emergency stop when anything may move).
// Once the board runs the file, the stop holds it first.
TEST(JobStop, ABoardThatCannotHoldTheJobYetIsResetAtOnce) {
  struct Case {
    const char* language;
    bool file_runs;  // the board has started the job's file
    std::string sent;
    std::uint8_t level;
    std::string notice;
  };
  const Case kCases[] = {
      {"en", false, "\x18", kNoticeWarning,
       "stopping the motion: the Duet board ends a move only by its emergency stop (M112), sent at once; the board "
       "restarts"},
      {"fr", false, "\x18", kNoticeWarning,
       "arrêt des mouvements : la carte Duet n'interrompt un mouvement que par son arrêt d'urgence (M112), envoyé "
       "aussitôt ; elle redémarre"},
      {"en", true, "!", kNoticeInfo, "stopping the job: feed hold, then reset"},
  };
  MachineOptions options;
  options.firmware_family = FirmwareFamily::Duet;
  const BoardFileTools tools{
      [](std::string_view text) { return std::string(text); },
      [](std::string_view name, std::string_view content) { return fmt::format("<{}|{}>", name, content); }};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.notice);
    FakeController controller(options);
    const ScopedLanguage language(c.language);
    controller.run({
        feed(0, idle_at("0,0,10")),
        act([&](Machine& m) { m.set_board_file_tools(tools); }),
        start("X1\nX2\n"),
        sent("<vemro.gcode|X1\nX2\n>"),
    });
    if (c.file_runs) controller.run({feed(1, "ok\n")});
    controller.run({
        skip_notices(),
        act([](Machine& m) { m.stop_job(); }),
        sent(c.sent),
        notice(c.level, c.notice),
    });
  }
}

TEST(JobStop, EmergencyStopResetsAtOnce) {
  MachineOptions options;
  options.accessory_stop_lines = {"M9", "M65 P0"};
  FakeController c(options);
  c.run({
      feed(0, idle_at("0,0,10")),
      start("M3 S1000\nX1\n"),
      skip_notices(),
      act([](Machine& m) { m.emergency_stop(); }),
      sent("\x18"),
      notice(kNoticeWarning, "STOP: immediate controller reset"),
      notice(kNoticeInfo, "job interrupted"),
      raised(event::JobStarted{2}),
      raised(event::JobEnded{false}),
      feed(1, "Grbl 1.1h ['$' for help]\n"),
      skip_notices(),
      sent("$I\n$$\n$#\n$G\nM5\nM9\nM65 P0\n"),
  });
}

TEST(JobControl, AbortEndsAParkedJobAndStopsARunningOne) {
  FakeController c;
  Machine& m = c.machine();
  m.feed_bytes(idle_at("0,0,10"), 0);
  ASSERT_TRUE(start_and_park(m, "M0\nX1\n", idle_at("0,0,10")));
  m.abort_job();
  EXPECT_FALSE(m.job());
  ASSERT_TRUE(start_job(m, "X1\n"));
  m.abort_job();
  EXPECT_TRUE(in_phase<phase::Stopping>(m));
}

// Cancelling a jog drops the jog lines waiting, never the job's own lines.
TEST(JobControl, AJogCancelKeepsTheJobsLines) {
  const std::string a = long_move(1), b = long_move(2), d = long_move(3);
  FakeController c;
  c.run({
      feed(0, idle_at("0,0,10")),
      start(a + "\n" + b + "\n" + d + "\n"),
      skip_notices(),
      sent(a + "\n" + b + "\n" + d + "\n"),
      act([](Machine& m) {
        core_of(m).queue_line("$J=G91 G21 X1 F100", LineKind::Command);
        m.cancel_jog();
        ASSERT_EQ(m.pending().size(), 1u);
        EXPECT_EQ(m.pending().front().kind, LineKind::Marker);
      }),
      sent("\x85"),
      feed(1, "ok\nok\nok\n"),
      sent("G4 P0\n"),
      feed(2, "ok\n"),
      act([](Machine& m) { EXPECT_FALSE(m.job()); }),
  });
}

TEST(JobControl, CardFilesNeedAControllerWithACard) {
  FakeController c;
  c.machine().feed_bytes(idle_at("0,0,0"), 0);
  EXPECT_EQ(c.machine().list_sd_files().error(), CommandError(CommandError::Unsupported));
  FakeController fluid;
  fluid.run({
      feed(0, "Grbl 3.7 [FluidNC v3.7.8 (wifi) '$' for help]\n" + idle_at("0,0,0")),
      act([](Machine& m) { ASSERT_TRUE(m.list_sd_files()); }),
      skip_notices(),
      sent("$I\n$$\n$#\n$G\n$SD/List\n"),
  });
}

TEST(Confirmations, TheMachineWarnsOfARefusedToken) {
  FakeController c;
  c.run({
      act([](Machine& m) {
        const auto token = m.ask_confirmation(ConfirmAction::SpindleOn).token;
        EXPECT_EQ(token >> 32, m.instance_number());
        m.feed_bytes("", 120001);
        EXPECT_FALSE(m.consume_confirmation(token, ConfirmAction::SpindleOn, ConfirmAction::SpindleOn));
        EXPECT_TRUE(m.confirmations().pending.empty());
      }),
      notice(kNoticeWarning, "command refused: confirmation missing, expired or already used"),
      act([](Machine& m) {
        const auto token = m.ask_confirmation(ConfirmAction::SpindleOn).token;
        m.feed_bytes("", 240001);
        EXPECT_TRUE(confirm::consume(m, token, ConfirmAction::SpindleOn, ConfirmAction::SpindleOn));
      }),
      no_notices(),
  });
}

}  // namespace
}  // namespace vemro::machine
