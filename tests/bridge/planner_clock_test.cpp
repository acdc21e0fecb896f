#include "bridge/planner_clock.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vemro::bridge {
namespace {

// The simulated board's limits: 1000 mm/min and 50 mm/s² on every axis.
constexpr PlannerClock::Limits kLimits{{1000, 1000, 1000}, {50, 50, 50}};

// When the board runs dry after taking `lines` at 0 ms, from X0 Y0 Z0.
std::uint64_t dry_after(const std::vector<std::string>& lines, const PlannerClock::Limits& limits = kLimits) {
  PlannerClock clock;
  for (const std::string& line : lines) clock.taken(line, 0, limits, PlannerClock::Axes{});
  return clock.dry_at().value_or(0);
}

// A move of 10 mm at 10 mm/s from rest to rest takes 1 s and 0.2 s to
// speed up and as long to slow down; moves in line run through their
// joints, a move back stops at its joint; rapids run at the axis rate.
TEST(PlannerClock, ReckonsEachMoveByItsFeedLimitsAndJoints) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::uint64_t dry_ms;
  };
  const Case cases[] = {
      {"one move", {"G1 X10 F600"}, 1200},
      {"in line", {"G1 X10 F600", "G1 X20"}, 2200},
      {"to and fro", {"G1 X10 F600", "G1 X0"}, 2400},
      {"relative, in inches", {"G91", "G20", "G1 X0.3937008 F23.622"}, 1200},
      {"feed over the axis rate", {"G1 X10 F6000"}, 933},
      {"rapid at the axis rate", {"G0 X10 F100"}, 933},
      {"half the feed override", {"M220 S50", "G1 X10 F600"}, 2100},
      {"a quarter circle of radius 10", {"G3 X10 Y-10 I10 J0 F600"}, 1712},
      {"answered after the moves", {"G1 X10 F600", "M5"}, 0},
      {"a dwell, also", {"G1 X10 F600", "G4 P0"}, 0},
      {"a probe's end is not known", {"G38.2 Z-10 F100"}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(dry_after(c.lines), c.dry_ms) << c.name;
  // Unknown limits limit nothing: the feed alone.
  EXPECT_EQ(dry_after({"G1 X10 F600"}, {}), 1000u);
}

// Each move answered late waited for room in the full planner: a move has
// just ended there, and the clock follows the board, ahead or behind.
TEST(PlannerClock, FollowsTheBoardWhenAMoveWaitsForRoom) {
  for (const std::uint64_t ended : {1100u, 1300u}) {
    PlannerClock clock;
    clock.taken("G1 X10 F600", 0, kLimits, PlannerClock::Axes{});
    clock.taken("G1 X0", 0, kLimits, PlannerClock::Axes{});
    EXPECT_EQ(clock.dry_at(), 2400u);
    clock.taken("G1 X10", ended, kLimits, PlannerClock::Axes{}, true);
    EXPECT_EQ(clock.dry_at(), ended + 2400) << ended;
  }
  // After a quick stop nothing runs.
  PlannerClock clock;
  clock.taken("G1 X10 F600", 0, kLimits, PlannerClock::Axes{});
  clock.emptied();
  EXPECT_EQ(clock.dry_at(), std::nullopt);
}

// The board's position reports tell where it is along the moves, ahead of
// the reckoning or behind it, where a single move passes there; of moves
// to and fro over the same line a report tells nothing. (Without known
// limits, for round times: 1 s per move.)
TEST(PlannerClock, FollowsTheReportedPosition) {
  PlannerClock clock;
  const auto take = [&](std::vector<std::string> lines, std::uint64_t now_ms) {
    for (const std::string& line : lines) clock.taken(line, now_ms, {}, PlannerClock::Axes{});
  };
  take({"G1 X10 F600", "G1 Y10", "G1 X0"}, 0);
  EXPECT_EQ(clock.dry_at(), 3000u);
  clock.reported({5, 0, 0}, 100);  // half way along the first, reckoned 500 ms in
  EXPECT_EQ(clock.dry_at(), 2600u);
  clock.reported({10, 0, 0}, 1500);  // at the first joint
  EXPECT_EQ(clock.dry_at(), 3500u);
  clock.reported({5, 1, 0}, 1600);  // on no move
  EXPECT_EQ(clock.dry_at(), 3500u);
  clock.reported({0, 10, 0}, 2000);  // at the end of the last
  EXPECT_EQ(clock.dry_at(), std::nullopt);

  take({"G1 X10", "G1 X0", "G1 X10"}, 3000);
  EXPECT_EQ(clock.dry_at(), 6000u);
  clock.reported({5, 10, 0}, 3100);
  clock.reported({0, 10, 0}, 9000);
  EXPECT_EQ(clock.dry_at(), 6000u);
}

}  // namespace
}  // namespace vemro::bridge
