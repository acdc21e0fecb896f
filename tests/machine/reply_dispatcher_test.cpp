#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gcode/fault_explanation.hpp"
#include "machine/machine.hpp"
#include "machine/machine_harness.hpp"

namespace vemro::machine {
namespace {

using namespace testing;

TEST(ReplyDispatcher, OkRetiresTheOldestLineAndCountsAnAnswerWithoutOne) {
  FakeController c;
  c.run({
      feed(0, "ok\n"),
      act([](Machine& m) {
        EXPECT_EQ(m.lines_received(), 1u);
        EXPECT_EQ(m.lines_at_last_ack(), 1u);
      }),
      no_notices(),
      no_events(),
      queue("$$", LineKind::Query),
      queue("G0 X1"),
      sent("$$\nG0 X1\n"),
      notice(kNoticeSent, "G0 X1"),
      feed(1, "ok\n"),
      raised(event::SettingsRead{}),
      act([](Machine& m) {
        ASSERT_EQ(m.in_flight().size(), 1u);
        EXPECT_EQ(m.in_flight().front().text, "G0 X1");
      }),
      feed(2, "ok\nok\n"),
      no_events(),
      act([](Machine& m) { EXPECT_TRUE(m.in_flight().empty()); }),
  });
}

TEST(ReplyDispatcher, ErrorNamesTheRejectedLine) {
  FakeController c;
  const std::string explanation(diagnostics::error_text(20));
  c.run({
      queue("M6 T2"),
      sent("M6 T2\n"),
      skip_notices(),
      feed(0, "error:20\n"),
      notice(kNoticeWarning, fmt::format("error 20: {} (line “M6 T2”)", explanation)),
      raised(event::Error{explanation, "M6 T2", false, 0, 20}),
      // A code that is not a number is its own explanation.
      feed(1, "error: abc \n"),
      notice(kNoticeWarning, "error 0: abc"),
      raised(event::Error{"abc", std::nullopt, false, 0, 0}),
  });
}

TEST(ReplyDispatcher, ErrorOnSingleAxisHomingExplainsTheRefusal) {
  FakeController c;
  const std::string explanation(diagnostics::error_text(3));
  c.run({
      queue("$HX"),
      sent("$HX\n"),
      skip_notices(),
      feed(0, "error:3\n"),
      notice(kNoticeWarning, fmt::format("error 3: {} (line “$HX”)", explanation)),
      notice(kNoticeWarning, "this controller does not home a single axis: home all axes ($H)"),
      queue("$HY"),
      sent("$HY\n"),
      feed(1, "[FIRMWARE:grblHAL]\n"),
      skip_notices(),
      feed(2, "error:3\n"),
      notice(kNoticeWarning, fmt::format("error 3: {} (line “$HY”)", explanation)),
      notice(kNoticeWarning,
             "single-axis homing is disabled on this controller (bit 1 of $22): home all axes, or "
             "enable it in the controller settings"),
  });
}

TEST(ReplyDispatcher, HomingCompletesOnceEveryAxisIsHomed) {
  FakeController c;
  c.run({
      queue("$HX"), queue("$HY"), queue("$HZ"), sent("$HX\n$HY\n$HZ\n"), skip_notices(), feed(0, "ok\n"),
      notice(kNoticeInfo, "X axis homing complete"), no_events(), feed(1, "ok\n"),
      notice(kNoticeInfo, "Y axis homing complete"), no_events(), act([](Machine& m) { EXPECT_FALSE(m.homed()); }),
      feed(2, "ok\n"), notice(kNoticeInfo, "Z axis homing complete"), raised(event::Homed{}),
      // Each homing line is followed by a fresh read of the offsets.
      sent("$#\n$#\n$#\n"), act([](Machine& m) { EXPECT_TRUE(m.homed()); }), queue("$HX"), sent("$HX\n"),
      skip_notices(), feed(3, "ok\n"), no_events(),  // already all homed: no second event
  });
}

// A GRBL 1.1h whose homing fails answers "ALARM:9", then "ok" for the
// homing line, then greets after its reset: that "ok" is no success.
TEST(ReplyDispatcher, AHomingThatRaisesAnAlarmHasFailed) {
  for (const std::string line : {"$H", "$HX"}) {
    SCOPED_TRACE(line);
    FakeController c;
    const std::string homing_fail(diagnostics::alarm_text(ControllerKind::Grbl, 9));
    c.run({
        queue(line), sent(line + "\n"), skip_notices(), feed(1, "ALARM:9\nok\nGrbl 1.1h ['$' for help]\n"),
        notice(kNoticeWarning, "alarm 9: " + homing_fail), notice(kNoticeInfo, "Grbl 1.1h ['$' for help]"),
        no_notices(), raised(event::Alarm{homing_fail, 9}),
        raised(event::ControllerGreeted{"Grbl 1.1h ['$' for help]", ControllerKind::Grbl}), no_events(),
        sent("$I\n$$\n$#\n$G\n"),  // no read of offsets after a homing
    });
    const Machine& m = c.machine();
    EXPECT_FALSE(m.homed());
    EXPECT_EQ(m.axis_homed(), (std::array<bool, 3>{}));
    EXPECT_TRUE(m.position_lost());
  }
}

TEST(ReplyDispatcher, AlarmsThatLosePositionClearTheHomingFlags) {
  FakeController c;
  const std::string soft_limit(diagnostics::alarm_text(ControllerKind::Grbl, 2));
  const std::string hard_limit(diagnostics::alarm_text(ControllerKind::Grbl, 1));
  c.run({
      queue("$H"),
      sent("$H\n"),
      feed(0, "ok\n"),
      skip_notices(),
      raised(event::Homed{}),
      feed(1, "ALARM:2\n"),
      notice(kNoticeWarning, "alarm 2: " + soft_limit),
      raised(event::Alarm{soft_limit, 2}),
      act([](Machine& m) {
        EXPECT_TRUE(m.homed());
        EXPECT_TRUE(m.in_alarm());
        EXPECT_EQ(m.status().state.kind, GrblState::Alarm);
      }),
      feed(2, "ALARM:1\n"),
      notice(kNoticeWarning, "alarm 1: " + hard_limit),
      raised(event::Alarm{hard_limit, 1}),
      act([](Machine& m) {
        EXPECT_FALSE(m.homed());
        EXPECT_EQ(m.axis_homed(), (std::array<bool, 3>{}));
        EXPECT_TRUE(m.position_lost());
        EXPECT_TRUE(m.snapshot().position_lost);
      }),
  });
}

TEST(ReplyDispatcher, GreetingsTellTheControllerKind) {
  struct Case {
    std::string_view before;
    std::string_view greeting;
    ControllerKind kind;
  };
  const Case cases[] = {
      {"", "Grbl 3.0 [FluidNC v3.7.8 (wifi) '$' for help]", ControllerKind::FluidNc},
      {"", "GrblHAL 1.1f ['$' or '$HELP' for help]", ControllerKind::GrblHal},
      {"", "Grbl 1.1h ['$' for help]", ControllerKind::Grbl},
      // grblHAL told earlier, with a version: a plain greeting keeps it.
      {"[FIRMWARE:grblHAL]\n[VER:1.1f.20230919:]\n", "Grbl 1.1f ['$' for help]", ControllerKind::GrblHal},
      // Without a version line, the plain greeting wins.
      {"[FIRMWARE:grblHAL]\n", "Grbl 1.1f ['$' for help]", ControllerKind::Grbl},
  };
  for (const auto& c : cases) {
    FakeController fake;
    fake.run({feed(0, std::string(c.before)), skip_notices(), feed(1, std::string(c.greeting) + "\n"),
              notice(kNoticeInfo, std::string(c.greeting)),
              raised(event::ControllerGreeted{std::string(c.greeting), c.kind})});
    EXPECT_EQ(fake.machine().controller_kind(), c.kind) << c.greeting;
  }
}

TEST(ReplyDispatcher, GreetingEndsWhatWasInFlightAndResumes) {
  FakeController c;
  c.run({
      queue("G0 X10"),
      sent("G0 X10\n"),
      skip_notices(),
      feed(0, "[MSG:Reset to continue]\n"),
      skip_notices(),
      raised(event::ControllerMessage{"Reset to continue"}),
      act([](Machine& m) { EXPECT_TRUE(m.reset_to_continue()); }),
      feed(1, "Grbl 1.1h ['$' for help]\n"),
      skip_notices(),
      raised(event::ControllerGreeted{"Grbl 1.1h ['$' for help]", ControllerKind::Grbl}),
      act([](Machine& m) {
        EXPECT_FALSE(m.reset_to_continue());
        EXPECT_EQ(m.in_flight().size(), 4u);  // only the start-up queries
      }),
      sent("$I\n$$\n$#\n$G\n"),
  });
}

// A controller that reboots by itself (a brown-out, its own watchdog) must
// not receive the moves queued for it before: they were planned from a
// position it no longer knows.
TEST(ReplyDispatcher, GreetingDropsTheLinesStillWaiting) {
  FakeController c;
  std::string first_four;
  for (int x = 1; x <= 6; ++x) {
    // 30 bytes each: four fill the receive buffer, two wait.
    const std::string line = "G0 X" + std::to_string(x) + "00.000 Y100.000 Z-10.000";
    core_of(c.machine()).queue_line(line, LineKind::Command);
    if (x <= 4) first_four += line + "\n";
  }
  c.run({
      sent(first_four),
      act([](Machine& m) { EXPECT_EQ(m.pending().size(), 2u); }),
      skip_notices(),
      feed(1, "ok\nGrbl 1.1h ['$' for help]\n"),
      sent("$I\n$$\n$#\n$G\n"),
  });
  EXPECT_EQ(c.machine().in_flight().size(), 4u);  // only the start-up queries
  EXPECT_TRUE(c.machine().pending().empty());
}

// GRBL 1.1h ends a failed homing search with "ALARM:9", answers the homing
// line, and restarts: it empties its receive buffer, and the console lines
// sent during the search (each answered as gone to its sender) never run.
// The console names them, with those that still waited; a command whose
// line waited is told why it failed; the settings are read again. In
// either language.
TEST(ReplyDispatcher, ARestartNamesTheLinesItDidNotRun) {
  const std::string moves[] = {"G0 X100.000 Y100.000 Z-10.000", "G0 X200.000 Y100.000 Z-10.000",
                               "G0 X300.000 Y100.000 Z-10.000", "G0 X400.000 Y100.000 Z-10.000"};
  FakeController c;
  const std::string homing_fail(diagnostics::alarm_text(ControllerKind::Grbl, 9));
  c.run({
      queue("$H"),
      queue("$22=0"),
      queue("$$"),
      // 12 bytes in flight: three moves of 30 fill the receive buffer, the
      // fourth, a command's, waits.
      queue(moves[0]),
      queue(moves[1]),
      queue(moves[2]),
      act([&](Machine& m) {
        m.set_ticket(7);
        core_of(m).queue_line(moves[3], LineKind::Command);
        m.set_ticket(0);
      }),
      sent("$H\n$22=0\n$$\n" + moves[0] + "\n" + moves[1] + "\n" + moves[2] + "\n"),
      act([](Machine& m) { EXPECT_FALSE(m.lines_gone(7)); }),  // it waits
      skip_notices(),
      feed(1, "ALARM:9\nok\nGrbl 1.1h ['$' for help]\n"),
      notice(kNoticeWarning, "alarm 9: " + homing_fail),
      notice(kNoticeInfo, "Grbl 1.1h ['$' for help]"),
      notice(kNoticeWarning, "the controller restarted: it did not run “$22=0”, “$$”, “" + moves[0] + "”, “" +
                                 moves[1] + "”, “" + moves[2] + "”, “" + moves[3] + "”"),
      no_notices(),
      act([&](Machine& m) {
        const auto gone = m.lines_gone(7);
        ASSERT_TRUE(gone);
        ASSERT_FALSE(*gone);
        EXPECT_EQ(gone->error(), "the controller restarted before the line “" + moves[3] + "” was sent");
      }),
      sent("$I\n$$\n$#\n$G\n"),
      feed(2, "[VER:1.1h.20190830:]\nok\n$22=1\nok\n"),
      skip_notices(),
      raised(event::Alarm{homing_fail, 9}),
      raised(event::ControllerGreeted{"Grbl 1.1h ['$' for help]", ControllerKind::Grbl}),
      raised(event::SettingsRead{}),
      act([](Machine& m) { EXPECT_TRUE(m.snapshot().homing_enabled); }),
  });

  FakeController fr;
  ScopedLanguage french("fr");
  fr.run({
      queue("$H"),
      queue("$22=0"),
      queue("$$"),
      sent("$H\n$22=0\n$$\n"),
      feed(1, "ALARM:9\nok\nGrbl 1.1h ['$' for help]\n"),
  });
  const auto notices = fr.machine().notices().since(0);
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices.back().text, "le contrôleur a redémarré : il n'a pas exécuté « $22=0 », « $$ »");
}

// What a restart does not take names nothing: a reset of the hub's own
// (its lines were dropped as it went, what waited keeps its road), the
// start-up queries that the restart asks again, and a job's lines, told
// by the job's end.
TEST(ReplyDispatcher, ARestartNamesNothingItDidNotTake) {
  FakeController ours;
  ours.run({
      queue("G0 X10"),
      sent("G0 X10\n"),
      act([](Machine& m) { m.soft_reset(0x18); }),
      sent("\x18"),
      queue("G0 X20"),
      nothing_sent(),
      skip_notices(),
      feed(1, "Grbl 1.1h ['$' for help]\n"),
      notice(kNoticeInfo, "Grbl 1.1h ['$' for help]"),
      no_notices(),
      sent("$I\n$$\n$#\n$G\n"),
  });

  FakeController queries;
  queries.run({
      open_at(0),
      tick(1500),
      sent("??$I\n$$\n$#\n$G\n"),
      skip_notices(),
      feed(1600, "Grbl 1.1h ['$' for help]\n"),
      notice(kNoticeInfo, "Grbl 1.1h ['$' for help]"),
      no_notices(),
  });
}

TEST(ReplyDispatcher, GreetingOfATranslatedBoardShowsItsBracketedText) {
  MachineOptions options;
  options.firmware_family = FirmwareFamily::Marlin;
  FakeController c(options);
  c.run({
      feed(0, "Grbl 1.1h [Marlin 2.1.2.1]]\n"),
      notice(kNoticeInfo, "Marlin 2.1.2.1"),
      raised(event::ControllerGreeted{"Grbl 1.1h [Marlin 2.1.2.1]]", ControllerKind::Marlin}),
  });
}

// A Marlin or Smoothieware board greets unasked only once it has restarted
// by itself (its reset button, a watchdog, a power dip): it counts from
// zero where it stands, its G92 offsets gone. Before, the hub went on
// showing the machine homed, its work zeros set. The link's first
// greeting, the one after the hub's own reset, and GRBL's, which keeps its
// position through a reset, tell of nothing lost; a halted board, whose
// halt has told what to do, restarts as its halt asked. In either language.
TEST(ReplyDispatcher, ABoardThatGreetsUnaskedHasLostItsPosition) {
  struct Case {
    const char* name;
    FirmwareFamily family;
    std::string_view language;
    std::string_view greeting;
    std::string_view shown;                   // on the console
    std::optional<std::uint8_t> reset;        // the hub's own, before the greeting
    std::string_view before;                  // the board's lines before the greeting
    bool lost;                                // the position
    std::optional<std::string_view> warning;  // told
  };
  constexpr std::string_view kMarlin = "Grbl 1.1 [Marlin 2.1.2.1]";
  constexpr std::string_view kSmoothie = "Grbl 1.1 [Smoothieware edge-3332442]";
  constexpr std::string_view kGrbl = "Grbl 1.1h ['$' for help]";
  const Case cases[] = {
      {"Marlin", FirmwareFamily::Marlin, "en", kMarlin, "Marlin 2.1.2.1", std::nullopt, "", true,
       "the board restarted by itself: its position and work offsets are lost. Home the machine again ($H) before "
       "any job"},
      {"Smoothieware, in French", FirmwareFamily::Smoothieware, "fr", kSmoothie, "Smoothieware edge-3332442",
       std::nullopt, "", true,
       "la carte a redémarré d'elle-même : sa position et ses décalages de travail sont perdus. Refaites le retour à "
       "l'origine ($H) avant tout job"},
      {"Marlin, halted, restarted by its reset button", FirmwareFamily::Marlin, "en", kMarlin, "Marlin 2.1.2.1",
       std::nullopt, "ALARM:60\n", true, std::nullopt},
      {"Marlin, after the hub's quick stop", FirmwareFamily::Marlin, "en", kMarlin, "Marlin 2.1.2.1", 0x19, "", false,
       std::nullopt},
      {"Smoothieware, after the hub's reset", FirmwareFamily::Smoothieware, "en", kSmoothie,
       "Smoothieware edge-3332442", 0x18, "", false, std::nullopt},
      {"GRBL", FirmwareFamily::Grbl, "en", kGrbl, kGrbl, std::nullopt, "", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MachineOptions options;
    options.firmware_family = c.family;
    FakeController fake(options);
    ScopedLanguage language(c.language);
    const std::string greeting = std::string(c.greeting) + "\n";
    const ControllerKind kind = fake.machine().controller_kind();
    std::vector<Step> script{
        open_at(0),
        feed(0, greeting),
        notice(kNoticeInfo, std::string(c.shown)),
        no_notices(),
        raised(event::ControllerGreeted{std::string(c.greeting), kind}),
        act([](Machine& m) {
          core_of(m).view.homing_done(std::nullopt);
          core_of(m).view.set_work_zero_known(0);
        }),
    };
    if (c.reset) script.push_back(act([&](Machine& m) { m.soft_reset(*c.reset); }));
    if (!c.before.empty()) {
      script.push_back(feed(5, std::string(c.before)));
      script.push_back(act([](Machine& m) { m.take_events(); }));
    }
    script.push_back(skip_notices());
    script.push_back(feed(10, greeting));
    script.push_back(notice(kNoticeInfo, std::string(c.shown)));
    if (c.warning) script.push_back(notice(kNoticeWarning, std::string(*c.warning)));
    script.push_back(no_notices());
    std::optional<std::string> warning;
    if (c.warning) warning = std::string(*c.warning);
    script.push_back(raised(event::ControllerGreeted{std::string(c.greeting), kind, warning}));
    script.push_back(no_events());
    fake.run(script);
    const Machine& m = fake.machine();
    EXPECT_EQ(m.homed(), !c.lost);
    EXPECT_EQ(m.position_lost(), c.lost);
    EXPECT_EQ(m.axis_homed(), (std::array<bool, 3>{!c.lost, !c.lost, !c.lost}));
    EXPECT_EQ(m.work_zero_set(), (std::array<bool, 3>{!c.lost, false, false}));
  }
}

// A link opened after the last one was lost finds a Marlin or Smoothieware
// board that may have restarted: on native USB a restart takes the port
// away, and the board greets only once the hub opens it again. Its first
// greeting then loses the position, keeps the work zero unknown and warns
// in the welcome event. Before, the port found again was a first
// connection: no warning, work [0,0,0], and a start ran at once. A link
// opened afresh, and GRBL, which greets at every reset, tell of nothing.
TEST(ReplyDispatcher, ABoardWhosePortIsFoundAgainHasLostItsPosition) {
  struct Case {
    const char* name;
    FirmwareFamily family;
    std::string_view language;
    std::string_view greeting;
    bool found_again;
    std::optional<std::string_view> warning;
  };
  const Case cases[] = {
      {"Smoothieware", FirmwareFamily::Smoothieware, "en", "Grbl 1.1 [Smoothieware edge-3332442]", true,
       "the board's port came back after the link was lost: the board may have restarted, so its position and work "
       "offsets are lost. Home the machine again ($H) before any job"},
      {"Marlin, in French", FirmwareFamily::Marlin, "fr", "Grbl 1.1 [Marlin 2.1.2.1]", true,
       "la liaison avec la carte est revenue après la perte de son port : la carte a pu redémarrer, sa position et "
       "ses décalages de travail sont donc perdus. Refaites le retour à l'origine ($H) avant tout job"},
      {"Smoothieware, a link opened afresh", FirmwareFamily::Smoothieware, "en",
       "Grbl 1.1 [Smoothieware edge-3332442]", false, std::nullopt},
      {"GRBL", FirmwareFamily::Grbl, "en", "Grbl 1.1h ['$' for help]", true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MachineOptions options;
    options.firmware_family = c.family;
    FakeController fake(options);
    ScopedLanguage language(c.language);
    const ControllerKind kind = fake.machine().controller_kind();
    std::optional<std::string> warning;
    if (c.warning) warning = std::string(*c.warning);
    std::vector<Step> script{act([&](Machine& m) { m.on_link_open(0, c.found_again); }), skip_notices(),
                             feed(0, std::string(c.greeting) + "\n"), skip_notices()};
    script.push_back(raised(event::ControllerGreeted{std::string(c.greeting), kind, warning}));
    fake.run(script);
    const Machine& m = fake.machine();
    EXPECT_EQ(m.position_lost(), c.warning.has_value());
    EXPECT_EQ(m.work_zero_known(), !c.warning.has_value());
  }
}

TEST(ReplyDispatcher, OptionLineSetsReceiveCapacityAndPlannerSize) {
  struct Case {
    std::string_view line;
    std::uint64_t capacity;
    std::optional<std::uint32_t> blocks;
  };
  const Case cases[] = {
      {"[OPT:V,15,128]", 127, 15}, {"[OPT:VL,35,1024,3]", 1023, 35},     {"[OPT:V,15,20000]", 16383, 15},
      {"[OPT:V,15,10]", 63, 15},   {"[OPT:V,0,abc]", 127, std::nullopt}, {"[OPT:V,200000, 256 ]", 255, 100000},
  };
  for (const auto& c : cases) {
    FakeController fake;
    fake.run({feed(0, std::string(c.line) + "\n"), notice(kNoticeReceived, std::string(c.line))});
    EXPECT_EQ(fake.machine().rx_capacity(), c.capacity) << c.line;
    EXPECT_EQ(fake.machine().planner_blocks(), c.blocks) << c.line;
  }
}

TEST(ReplyDispatcher, PlannerSizeIsTheLargerOfReportedAndSeen) {
  FakeController c;
  c.run({
      feed(0, "<Idle|MPos:0,0,0|Bf:15,127>\n"),
      act([](Machine& m) { EXPECT_EQ(m.planner_blocks(), 15u); }),
      feed(1, "[OPT:V,10,128]\n"),
      act([](Machine& m) { EXPECT_EQ(m.planner_blocks(), 15u); }),
      feed(2, "<Run|Bf:40,100>\n<Run|Bf:2,100>\n"),
      act([](Machine& m) { EXPECT_EQ(m.planner_blocks(), 40u); }),
  });
}

TEST(ReplyDispatcher, BracketedMessages) {
  FakeController c;
  c.run({
      feed(0, "[VER:1.1h.20190825:]\n"),
      notice(kNoticeReceived, "[VER:1.1h.20190825:]"),
      act([](Machine& m) { EXPECT_EQ(m.version(), "1.1h.20190825"); }),
      feed(1, "[VER:3.7.8 FluidNC:]\n"),
      skip_notices(),
      act([](Machine& m) { EXPECT_EQ(m.controller_kind(), ControllerKind::FluidNc); }),
      // grblHAL's "[MSG:]" clears its message line: nothing to show.
      feed(2, "[MSG:WARN: Low voltage]\n[MSG:ERR: Probe fail]\n[MSG:DBG: hidden]\n[MSG:]\n[MSG: ]\n"),
      notice(kNoticeInfo, "controller message: Low voltage"),
      raised(event::ControllerMessage{"Low voltage"}),
      notice(kNoticeWarning, "controller message: Probe fail"),
      raised(event::ControllerMessage{"Probe fail"}),
      no_notices(),
      no_events(),
      feed(3,
           "[NEWOPT:ENUMS,SD,ATC]\n[FILE:/jobs/plate.nc|SIZE:20480]\n"
           "[SETTING:110|5|X-axis maximum rate|mm/min|6]\n"),
      no_notices(),  // extension lines are echoed only when verbose
      act([](Machine& m) {
        EXPECT_EQ(m.controller_kind(), ControllerKind::GrblHal);
        EXPECT_TRUE(m.capabilities().sd && m.capabilities().tc && m.capabilities().atc);
        ASSERT_EQ(m.sd_files().size(), 1u);
        EXPECT_EQ(m.sd_files()[0].size, 20480u);
        EXPECT_EQ(m.setting_descriptions().at(110).unit, "mm/min");
      }),
      feed(4, "[echo:G0X1]\nHello\n"),
      notice(kNoticeReceived, "[echo:G0X1]"),
      notice(kNoticeReceived, "Hello"),
  });
}

TEST(ReplyDispatcher, DebugMessagesShowOnlyWhenVerbose) {
  MachineOptions options;
  options.verbose = true;
  FakeController c(options);
  c.run({
      feed(0, "[MSG:DBG: step]\n"),
      notice(kNoticeInfo, "controller message: step"),
      raised(event::ControllerMessage{"step"}),
  });
}

TEST(ReplyDispatcher, BoardAbandoningItsFileIsAnErrorEvenWithoutAJob) {
  FakeController c;
  c.run({
      feed(0, "[JOB:END|aborted]\n"),
      notice(kNoticeWarning, "the board abandoned the file (see the console)"),
      raised(event::Error{"the board abandoned the file (see the console)", std::nullopt, false, 0, 0}),
      feed(1, "[JOB:END|aborted| heater fault ]\n"),
      notice(kNoticeWarning, "the board abandoned the file: heater fault"),
      skip_notices(),
      feed(2, "[JOB:END|completed]\n"),
  });
  EXPECT_EQ(c.unchecked_events().size(), 1u);
}

TEST(ReplyDispatcher, MessageBoxIsKeptUntilItsSequenceChanges) {
  FakeController c;
  c.run({
      feed(0, R"([BOX:{"seq":4,"mode":2,"title":"Tool","message":"Insert T2"}])"
              "\n"),
      notice(kNoticeInfo, "message from the board: Tool — Insert T2"),
      feed(1, R"([BOX:{"seq":4,"mode":2,"title":"Again"}])"
              "\n"),
      no_notices(),
      act([](Machine& m) {
        ASSERT_TRUE(m.message_box());
        EXPECT_EQ(m.message_box()->title, "Tool");
      }),
      feed(2, R"([BOX:{"seq":5,"mode":2,"seq":6}])"
              "\n"),
      act([](Machine& m) { EXPECT_FALSE(m.message_box()); }),
  });
}

TEST(ReplyDispatcher, SettingLinesAreKeptOthersEchoed) {
  FakeController c;
  c.run({
      feed(0, "$130=300.000\n$130= 310\n$ 13 =1\n$N0=G20\n$abc\n"),
      notice(kNoticeReceived, "$N0=G20"),
      notice(kNoticeReceived, "$abc"),
      no_notices(),
      act([](Machine& m) {
        EXPECT_EQ(m.settings().value(130), "310");
        EXPECT_EQ(m.settings().value(13), "1");
      }),
      // With $13 on, the controller reports inches.
      feed(1, "<Idle|MPos:1,0,0|WCO:0,0,0|FS:10,1000>\n"),
      act([](Machine& m) {
        EXPECT_DOUBLE_EQ((*m.status().machine_position)[0], 25.4);
        EXPECT_DOUBLE_EQ(m.status().feed, 254);
      }),
  });
}

// No step may compute a move from a work offset of zero that the controller
// never reported.
TEST(ReplyDispatcher, WorkPositionStaysUnknownUntilAnOffsetIsReported) {
  FakeController c;
  c.run({
      feed(0, "<Idle|MPos:-10,-20,-5>\n"),
      act([](Machine& m) {
        EXPECT_TRUE(m.status().machine_position);
        EXPECT_FALSE(m.status().work_position);
      }),
      feed(1, "<Idle|WPos:1,2,3>\n"),
      act([](Machine& m) {
        EXPECT_FALSE(m.status().machine_position);
        EXPECT_EQ(m.status().work_position, (Axes{1, 2, 3}));
      }),
      // "$#" and "$G" tell the offset without a WCO field.
      feed(2, "[G54:-100,-50,-20]\n[G92:1,0,0]\n[TLO:2]\n[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]\n"),
      feed(3, "<Idle|MPos:-10,-20,-5>\n"),
      act([](Machine& m) {
        EXPECT_EQ(m.status().work_position, (Axes{89, 30, 13}));
      }),
      feed(4, "<Idle|WPos:0,0,0>\n"),
      act([](Machine& m) {
        EXPECT_EQ(m.status().machine_position, (Axes{-99, -50, -18}));
      }),
      // Once the controller reports its offset, that one counts.
      feed(5, "<Idle|MPos:-10,-20,-5|WCO:-10,-10,-10>\n<Idle|MPos:0,0,0>\n"),
      act([](Machine& m) {
        EXPECT_EQ(m.status().work_position, (Axes{10, 10, 10}));
      }),
  });
}

// The offset a report brings counts once the line that changes it is
// answered: a translator in front of a board (Marlin's) takes the new
// offset only then, and its reports before carry the old one.
TEST(ReplyDispatcher, WorkOffsetReportClearsTheOffsetsChangedFlag) {
  FakeController c;
  c.run({
      queue("G10 L20 P1 X0"),
      sent("G10 L20 P1 X0\n"),
      act([](Machine& m) { EXPECT_TRUE(m.offsets_changed()); }),
      feed(0, "<Idle|MPos:0,0,0>\n"),
      act([](Machine& m) { EXPECT_TRUE(m.offsets_changed()); }),
      feed(1, "<Idle|MPos:0,0,0|WCO:0,2,3>\n"),
      act([](Machine& m) { EXPECT_TRUE(m.offsets_changed()); }),
      feed(2, "ok\n"),
      act([](Machine& m) { EXPECT_TRUE(m.offsets_changed()); }),
      feed(3, "<Idle|MPos:0,0,0|WCO:1,2,3>\n"),
      act([](Machine& m) { EXPECT_FALSE(m.offsets_changed()); }),
  });
}

TEST(ReplyDispatcher, ProbeResultOnlyDrivesFollowUpsForOurProbingMove) {
  FakeController c;
  c.run({
      feed(0, "[PRB:1.000,2.000,-3.000:1]\n"),
      no_notices(),
      no_events(),
      act([](Machine& m) { EXPECT_TRUE(m.offsets().probe->success); }),
      queue("g38.2 z-10 f100"),
      sent("g38.2 z-10 f100\n"),
      skip_notices(),
      feed(1, "[PRB:1.000,2.000,-4.000:0]\n"),
      notice(kNoticeReceived, "[PRB:1.000,2.000,-4.000:0]"),
      raised(event::ProbeResult{{1, 2, -4}, false}),
      feed(2, "ok\n"),
      // A "$#" answered ahead of the probing move (the start-up queries of
      // a link that opened without a greeting) tells the last probe, not
      // this one's result: its answer opens with "[G54:" and ends in "ok".
      queue("$#", LineKind::Query),
      queue("G38.2 Z-10 F100"),
      sent("$#\nG38.2 Z-10 F100\n"),
      skip_notices(),
      feed(3, "[G54:0.000,0.000,0.000]\n[PRB:1.000,2.000,-4.000:0]\nok\n"),
      no_events(),
      feed(4, "[PRB:1.000,2.000,-7.500:1]\n"),
      skip_notices(),
      raised(event::ProbeResult{{1, 2, -7.5}, true}),
  });
}

TEST(ReplyDispatcher, FirstContactOnTheToolSetterIsTheReference) {
  MachineOptions options;
  options.length_compensation = LengthCompensationMode::ShiftWorkZero;
  options.tool_setter_position = {-10, -20};
  FakeController c(options);
  c.run({
      queue("G38.2 Z-50 F100"),
      sent("G38.2 Z-50 F100\n"),
      skip_notices(),
      feed(0, "[PRB:-10.5,-19.2,-40.25:1]\n"),
      notice(kNoticeReceived, "[PRB:-10.5,-19.2,-40.25:1]"),
      notice(kNoticeWarning, "contact on the sensor ignored: machine not homed"),
      raised(event::ProbeResult{{-10.5, -19.2, -40.25}, true}),
      feed(1, "ok\n"),
      queue("$H"),
      sent("$H\n"),
      feed(2, "ok\n"),
      skip_notices(),
      raised(event::Homed{}),
      queue("G38.2 Z-50 F100"),
      sent("$#\nG38.2 Z-50 F100\n"),
      skip_notices(),
      feed(3, "ok\n[PRB:-10.5,-19.2,-40.25:1]\n"),
      notice(kNoticeReceived, "[PRB:-10.5,-19.2,-40.25:1]"),
      notice(kNoticeInfo, "sensor: reference tool at machine Z -40.25"),
      act([](Machine& m) { EXPECT_EQ(m.tool_setter().reference_contact_z, -40.25); }),
  });
}

TEST(ReplyDispatcher, DynamicToolOffsetIsRestoredAfterAReset) {
  MachineOptions options;
  options.length_compensation = LengthCompensationMode::DynamicOffset;
  options.tool_setter_position = {-10, -20};
  FakeController c(options);
  c.run({
      queue("$H"),
      sent("$H\n"),
      feed(0, "ok\n"),
      raised(event::Homed{}),
      queue("G38.2 Z-50 F100"),
      sent("$#\nG38.2 Z-50 F100\n"),
      feed(1, "[TLO:1.5]\nok\n[PRB:-10,-20,-40:1]\nok\n"),
      raised(event::ProbeResult{{-10, -20, -40}, true}),
      feed(2, "Grbl 1.1h ['$' for help]\n"),
      skip_notices(),
      raised(event::ControllerGreeted{"Grbl 1.1h ['$' for help]", ControllerKind::Grbl}),
      sent("$I\n$$\n$#\n$G\n"),
      // Nothing is restored before the controller stands idle.
      feed(3, "<Run|MPos:0,0,0|WCO:0,0,0>\n"),
      nothing_sent(),
      feed(4, "ok\nok\nok\nok\n<Idle|MPos:0,0,0>\n"),
      notice(kNoticeInfo, "sensor: tool length offset restored after the reset (G21 G94 G43.1 Z1.5)"),
      notice(kNoticeSent, "G21 G94 G43.1 Z1.5"),
      sent("G21 G94 G43.1 Z1.5\n$#\n"),
      feed(5, "<Idle|MPos:0,0,0>\n"),
      nothing_sent(),
  });
}

}  // namespace
}  // namespace vemro::machine
