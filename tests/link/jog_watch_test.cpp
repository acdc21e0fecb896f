/*
 * Feeds JogWatch controller states with made-up clock values, and checks when it declares the
 * heartbeat lost and whether it stays active. The turns of a case share one watch started at 1000,
 * so their order matters.
 */
#include "link/jog_watch.hpp"

#include <gtest/gtest.h>

namespace vemro::link {
namespace {

using Kind = machine::GrblState::Kind;

TEST(JogWatch, CancelsAJogWhoseHeartbeatStopped) {
  struct Turn {
    Kind controller;
    std::uint64_t now;
    std::uint64_t heartbeat;
    bool lost;
    bool active_after;
  };
  struct Case {
    const char* name;
    std::vector<Turn> turns;
  };
  // The limit of 500 runs from the later of start and heartbeat and has to be passed: with 1300,
  // 1800 still holds and 1801 is lost. Idle ends the watch only after a Jog was seen.
  const Case kCases[] = {
      {"never reported as Jog: 500 ms after the start",
       {{Kind::Idle, 1400, 0, false, true}, {Kind::Idle, 1500, 0, false, true}, {Kind::Idle, 1501, 0, true, false}}},
      {"a heartbeat moves the limit",
       {{Kind::Jog, 1400, 1300, false, true},
        {Kind::Jog, 1800, 1300, false, true},
        {Kind::Jog, 1801, 1300, true, false}}},
      {"a heartbeat from before the start counts from the start", {{Kind::Jog, 1501, 900, true, false}}},
      {"the controller ended the jog by itself",
       {{Kind::Jog, 1100, 0, false, true}, {Kind::Idle, 1900, 0, false, false}}},
      {"an alarm ends the watch", {{Kind::Alarm, 1900, 0, false, false}}},
      {"a clock behind the heartbeat", {{Kind::Jog, 1200, 1300, false, true}}},
  };
  for (const auto& c : kCases) {
    JogWatch watch;
    watch.start(1000);
    for (const auto& t : c.turns) {
      EXPECT_EQ(watch.heartbeat_lost(t.controller, t.now, t.heartbeat, 500), t.lost) << c.name << " at " << t.now;
      EXPECT_EQ(watch.active(), t.active_after) << c.name << " at " << t.now;
    }
  }
  // Never started, so no delay counts as a loss.
  JogWatch idle;
  EXPECT_FALSE(idle.heartbeat_lost(Kind::Jog, 1'000'000, 0, 500));
}

}  // namespace
}  // namespace vemro::link
