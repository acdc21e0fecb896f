#include "machine/machine.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "machine/job_harness.hpp"
#include "machine/machine_harness.hpp"

namespace vemro::machine {
namespace {

using namespace testing;

TEST(MachineCore, PollsAndQueriesTheControllerAfterTheLinkOpens) {
  FakeController c;
  c.run({
      open_at(0),
      sent("?"),
      tick(199),
      nothing_sent(),
      tick(200),
      sent("?"),
      tick(1500),
      sent("?$I\n$$\n$#\n$G\n"),
      tick(1600),
      nothing_sent(),
      tick(1700),
      sent("?"),
      no_notices(),
      no_events(),
  });
}

TEST(MachineCore, DoesNothingOnTicksBeforeTheLinkOpens) {
  FakeController c;
  c.run({tick(5000), nothing_sent(), no_events()});
}

// The start-up queries wait through a reset; the recovery after it asks
// for them again and finds them waiting.
TEST(MachineCore, StartupQueriesAreNotQueuedTwice) {
  MachineOptions options;
  options.silent_link_ms = 1'000'000;
  FakeController c(options);
  c.run({
      open_at(0),
      sent("?"),
      act([](Machine& m) { m.soft_reset(0x18); }),
      sent("\x18"),  // nothing goes while restarting
      tick(1500),
      sent("?"),
      act([](Machine& m) { EXPECT_EQ(m.pending().size(), 4u); }),
      tick(2501),
      sent("?$I\n$$\n$#\n$G\n"),
  });
}

// A controller that is busy refuses the start-up queries that need it idle
// (GRBL 1.1: error 8; "$G" it answers in any state). Those are asked again
// once it stands idle with no job loaded, or its version, settings and
// offsets would stay unknown for the rest of the session.
TEST(MachineCore, StartupQueriesRefusedAsBusyAreAskedAgainOnceIdle) {
  const std::string refusals = "error:8\nerror:8\nerror:8\n[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]\nok\n";

  // The operator jogs when they go.
  FakeController jog;
  jog.run({
      open_at(0),
      sent("?"),
      feed(100, "<Jog|MPos:0,0,0|WCO:0,0,0>\n"),
      tick(1500),
      sent("?$I\n$$\n$#\n$G\n"),
      feed(1600, refusals),
      feed(1700, "<Jog|MPos:1,0,0|WCO:0,0,0>\n"),
      nothing_sent(),
      feed(1800, idle_at("2,0,0")),
      start_refused(CommandError(CommandError::ControllerUnread)),
      sent("$I\n$$\n$#\n"),
      feed(1900, "ok\nok\nok\n" + idle_at("2,0,0")),
      nothing_sent(),
      act([](Machine& m) { EXPECT_TRUE(start_job(m, "G0 X1\n")); }),
  });

  // A job runs when they go: they wait for its end.
  std::string job = "G1 F500\n";
  std::vector<std::string> moves;
  for (int x = 1; x <= 3; ++x) {
    moves.push_back(fmt::format("X{}.{}", x, std::string(37, '0')));  // 40 characters
    job += moves.back() + "\n";
  }
  FakeController running;
  running.run({
      open_at(0),
      sent("?"),
      tick(1500),
      sent("?$I\n$$\n$#\n$G\n"),
      feed(1600, "ok\nok\nok\nok\n" + idle_at("0,0,0")),
      start(job),
      sent("G1 F500\n" + moves[0] + "\n" + moves[1] + "\n"),
      // As after a controller restart that a parked job survives.
      act([](Machine& m) { core_of(m).queue_startup_queries(); }),
      sent("$I\n$$\n$#\n$G\n"),
      feed(1700, "ok\nok\nok\n" + refusals),
      sent(moves[2] + "\nG4 P0\n"),
      feed(1800, "<Run|MPos:2,0,0|WCO:0,0,0>\n"),
      nothing_sent(),
      feed(1900, "ok\nok\n"),
      sent("?"),
      feed(2000, idle_at("3,0,0")),
      sent("$I\n$$\n$#\n"),
  });
}

// A reset that halts a Smoothieware board (a STOP, or a reset sent to a
// board halted already) takes its modes, and the board does not greet: its
// reads are asked again once it is out of the halt. Without them a G55
// typed later was not known, and a job that names no work system came back
// in G54.
TEST(MachineCore, AHaltedBoardResetIsReadAgainOnceOutOfItsHalt) {
  MachineOptions options;
  options.firmware_family = FirmwareFamily::Smoothieware;
  // Reset while halted, or halted by the reset.
  for (const bool halted_first : {true, false}) {
    SCOPED_TRACE(halted_first ? "reset while halted" : "halted by the reset");
    FakeController c(options);
    c.run({
        open_at(0),
        sent("?"),
        tick(1500),
        // A Smoothieware board reads one line at a time.
        sent("?$I\n"),
        feed(1510, "ok\n"),
        sent("$$\n"),
        feed(1520, "ok\n"),
        sent("$#\n"),
        feed(1530, "ok\n"),
        sent("$G\n"),
        feed(1540, "[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]\nok\n" + idle_at("0,0,0")),
        act([&](Machine& m) {
          if (halted_first) m.feed_bytes("ALARM:62\n<Alarm|MPos:0,0,0|WCO:0,0,0>\n", 1600);
          m.soft_reset(0x18);
          if (!halted_first) m.feed_bytes("ALARM:62\n<Alarm|MPos:0,0,0|WCO:0,0,0>\n", 1600);
        }),
        skip_notices(),
        sent("\x18"),
        tick(1700),
        sent("?"),  // and none of its reads while it is halted
        queue("$X"),
        sent("$X\n"),
        feed(1800, "ok\n" + idle_at("0,0,0")),
        sent("$I\n"),
        feed(1810, "ok\n"),
        sent("$$\n"),
        feed(1820, "ok\n"),
        sent("$#\n"),
        feed(1830, "ok\n"),
        sent("$G\n"),
        feed(1840, "[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]\nok\n"),
        queue("G55"),
        sent("G55\n"),
        feed(1900, "ok\n"),
        act([](Machine& m) { EXPECT_EQ(core_of(m).view.work_system_index(), 1); }),
    });
  }
}

TEST(MachineCore, AnnouncesASilentLinkOnceAndItsReturn) {
  FakeController c;
  c.run({
      open_at(0),
      tick(3000),
      no_events(),
      tick(3001),
      notice(kNoticeWarning, "the controller no longer responds (silent link)"),
      raised(event::LinkSilent{}),
      tick(3500),
      no_events(),
      // "ok" is no sign of life: only a status report is.
      turn(3600, "ok\n"),
      no_events(),
      turn(3700, "<Idle|MPos:0,0,0|WCO:0,0,0>\n"),
      raised(event::LinkBack{}),
      tick(6700),
      no_events(),
      tick(6701),
      raised(event::LinkSilent{}),
  });
}

// GRBL reports nothing while it homes, often for longer than the silence
// limit: the watch waits for the end of the homing, within a limit of its
// own, and starts again from there.
TEST(MachineCore, SilenceWatchWaitsForAHomingCycle) {
  const auto homing = [](Machine& m) { ASSERT_TRUE(m.home(std::nullopt)); };
  FakeController ends;
  ends.run({
      open_at(0),
      turn(100, "<Idle|MPos:0,0,0|WCO:0,0,0>\n"),
      act(homing),
      tick(60000),
      no_events(),
      turn(60100, "ok\n"),
      raised(event::Homed{}),
      tick(63100),
      no_events(),
      tick(63101),
      raised(event::LinkSilent{}),
  });
  FakeController never_ends;
  never_ends.run({
      open_at(0),
      turn(100, "<Idle|MPos:0,0,0|WCO:0,0,0>\n"),
      act(homing),
      tick(120100),
      no_events(),
      tick(120101),
      raised(event::LinkSilent{}),
  });
}

TEST(MachineCore, RepliesAreMutedWhileAResetIsUnderWay) {
  MachineOptions options;
  options.silent_link_ms = 1'000'000;
  FakeController c(options);
  c.run({
      open_at(0),
      sent("?"),
      tick(1500),
      sent("?$I\n$$\n$#\n$G\n"),
      act([](Machine& m) { EXPECT_EQ(m.in_flight().size(), 4u); }),
      feed(1600, "ok\n"),
      act([](Machine& m) {
        EXPECT_EQ(m.in_flight().size(), 3u);
        m.soft_reset(0x18);
        EXPECT_TRUE(m.restarting());
        EXPECT_TRUE(m.in_flight().empty());
        core_of(m).queue_line("G0 X1", LineKind::Command);
      }),
      sent("\x18"),
      // Late answers to what was in flight before the reset are ignored.
      feed(1700, "ok\nerror:20\n"),
      no_events(),
      no_notices(),
      act([](Machine& m) { EXPECT_EQ(m.lines_at_last_ack(), 3u); }),
      tick(4100),
      sent("?"),
      // No greeting within 2500 ms: communication resumes all the same.
      tick(4101),
      notice(kNoticeInfo, "no startup message after the reset: resuming communication"),
      notice(kNoticeSent, "G0 X1"),
      sent("G0 X1\n$I\n$$\n$#\n$G\n"),
      act([](Machine& m) { EXPECT_FALSE(m.restarting()); }),
  });
}

TEST(MachineCore, NoticeRingKeepsTheNewest2000) {
  NoticeRing notices;
  for (int i = 1; i <= 2001; ++i) notices.push(kNoticeInfo, std::to_string(i));
  EXPECT_EQ(notices.emitted(), 2001u);
  ASSERT_EQ(notices.entries().size(), 2000u);
  EXPECT_EQ(notices.entries().front().text, "2");
  EXPECT_EQ(notices.entries().back().text, "2001");
  // An owner that had seen 1999 gets the last two; one that had seen
  // nothing gets what the ring still holds.
  const auto fresh = notices.since(1999);
  ASSERT_EQ(fresh.size(), 2u);
  EXPECT_EQ(fresh[0].text, "2000");
  EXPECT_EQ(notices.since(0).size(), 2000u);
  EXPECT_TRUE(notices.since(2001).empty());

  // A long text keeps its first KiB, cut on a character.
  notices.push(kNoticeReceived, std::string(NoticeRing::kMaxText - 1, 'a') + "é" + std::string(5000, 'b'));
  EXPECT_EQ(notices.entries().back().text, std::string(NoticeRing::kMaxText - 1, 'a') + "…");
  notices.push(kNoticeReceived, std::string(NoticeRing::kMaxText, 'c'));
  EXPECT_EQ(notices.entries().back().text, std::string(NoticeRing::kMaxText, 'c'));
}

TEST(MachineCore, InstanceNumbersAreUniqueAndKindFollowsTheFamily) {
  Machine a({});
  MachineOptions marlin;
  marlin.firmware_family = FirmwareFamily::Marlin;
  Machine b(marlin);
  EXPECT_EQ(b.instance_number(), a.instance_number() + 1);
  EXPECT_EQ(a.controller_kind(), ControllerKind::Grbl);
  EXPECT_EQ(b.controller_kind(), ControllerKind::Marlin);

  MachineOptions duet;
  duet.firmware_family = FirmwareFamily::Duet;
  b.set_options(duet);
  EXPECT_EQ(b.controller_kind(), ControllerKind::Duet);
  // Back to the GRBL family: the kind stays what was last recognised.
  b.set_options({});
  EXPECT_EQ(b.controller_kind(), ControllerKind::Duet);
}

}  // namespace
}  // namespace vemro::machine
