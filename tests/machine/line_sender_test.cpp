#include "machine/line_sender.hpp"

#include <gtest/gtest.h>

namespace vemro::machine {
namespace {

// Character counting: lines go while they fit in the room the controller
// has left; a long line still goes when nothing is in flight; boards that
// must answer each line get one at a time.
TEST(LineSender, SendsWhatFitsInTheReceiveBuffer) {
  LineSender sender;
  sender.set_capacity(20);
  EXPECT_TRUE(sender.fits(100, false));                      // nothing in flight: it goes alone
  sender.send("G0 X1", LineKind::Command, false, 0);         // 6 bytes
  sender.send("G1 X2 Y3 F100", LineKind::JobLine, true, 7);  // 14 bytes: 20 used
  EXPECT_FALSE(sender.fits(0, false));
  EXPECT_FALSE(sender.fits(0, true));
  EXPECT_EQ(sender.take_output(), "G0 X1\nG1 X2 Y3 F100\n");
  EXPECT_EQ(sender.take_output(), "");

  // Answers retire the oldest line first.
  EXPECT_EQ(sender.answer()->text, "G0 X1");
  EXPECT_TRUE(sender.fits(5, false));
  EXPECT_FALSE(sender.fits(6, false));
  EXPECT_FALSE(sender.fits(1, true));
  const auto job_line = sender.answer();
  EXPECT_TRUE(job_line->is_job);
  EXPECT_EQ(job_line->source_line, 7u);
  EXPECT_FALSE(sender.answer());
  EXPECT_TRUE(sender.settled());
}

// A jog line as GRBL reads it: blanks and comments left out, letters
// upper-cased.
TEST(LineSender, KnowsAJogLineAsGrblReadsIt) {
  struct Case {
    std::string_view line;
    bool jog;
  };
  constexpr Case kCases[] = {
      {"$J=G91 X1 F100", true}, {"$j=g91 x1 f100", true}, {"$ J = G91 X1 F100", true},
      {"(up)$J=G91 X1 F100", true}, {"\t$J=G91", true},  {"$J", false},
      {"$H", false},            {"G0 X1 ; $J=", false}, {"$X", false},
  };
  for (const Case& c : kCases) EXPECT_EQ(is_jog_line(c.line), c.jog) << c.line;
}

TEST(LineSender, DropsOnlyTheJogsThatWaitAndEverythingOnARestart) {
  LineSender sender;
  sender.queue("$J=G91 X1 F100", LineKind::Command);
  sender.queue_marker(JobMarker::of(JobMarker::PauseRequested));
  sender.queue("$ j=G91 X2 F100", LineKind::Command);
  sender.drop_waiting_jogs();
  ASSERT_EQ(sender.pending().size(), 1u);
  EXPECT_EQ(sender.pending().front().text, "G4 P0");
  EXPECT_TRUE(sender.waiting("G4 P0"));

  sender.send("$H", LineKind::Command, false, 0);
  sender.push('?');
  sender.drop_lines();
  sender.replace_output('\x18');
  EXPECT_TRUE(sender.settled());
  EXPECT_EQ(sender.take_output(), "\x18");
}

TEST(LineSender, TellsHomingAndProbingInFlight) {
  LineSender sender;
  sender.send("g38.2 z-5 f100", LineKind::JobLine, true, 3);
  EXPECT_TRUE(sender.probing_in_flight());
  EXPECT_TRUE(sender.job_probe_in_flight());
  sender.send("$HZ", LineKind::Command, false, 0);
  EXPECT_TRUE(sender.homing_in_flight());
  // An alarm ends the homing: its "ok" only retires the line.
  sender.mark_homing_failed();
  EXPECT_FALSE(sender.homing_in_flight());
  sender.answer();
  EXPECT_FALSE(sender.probing_in_flight());
  EXPECT_TRUE(sender.answer()->homing_failed);
}

}  // namespace
}  // namespace vemro::machine
