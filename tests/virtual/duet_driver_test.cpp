// The real driver and the Duet translator against the simulated Duet board,
// in memory, on the pair's own clock.
#include <string>

#include <gtest/gtest.h>

#include "machine/machine_event.hpp"
#include "virtual/driver_pair.hpp"

namespace vemro::virt::testing {
namespace {

namespace event = machine::event;

::testing::AssertionResult connect_and_home(DriverPair& pair) { return connect_idle_and_home(pair, 10000); }

TEST(DuetDriver, GreetsJogsHomesAndProbes) {
  DriverPair pair(profiles::Firmware::duet_rrf);
  ASSERT_TRUE(connect_and_home(pair));
  const auto greetings = pair.events_of<event::ControllerGreeted>();
  ASSERT_FALSE(greetings.empty());
  EXPECT_EQ(greetings.front().line, "Grbl 1.1 [RepRapFirmware 3.5.1 (duet3mb6hc)]");
  EXPECT_EQ(greetings.front().kind, machine::ControllerKind::Duet);
  EXPECT_EQ(pair.sim().homed, (std::array<bool, 3>{true, true, true}));
  const Vec3 homed = pair.sim().position;

  ASSERT_TRUE(pair.machine().jog_step({12.5, 40, -7.25, 800}));
  ASSERT_TRUE(pair.wait_idle());
  EXPECT_TRUE(near(pair.machine_position(), {homed[0] + 12.5, homed[1] + 40, homed[2] - 7.25}, 0.01)) << pair.report();

  EXPECT_TRUE(probes_the_stock(pair));
}

TEST(DuetDriver, RunsAFileOnTheBoardAndStopsIt) {
  DriverPair pair(profiles::Firmware::duet_rrf);
  ASSERT_TRUE(connect_and_home(pair));
  const std::string job = "G21 G91\nM3 S1000\nG1 X20 F3000\nX10\nX-10\nG1 X-20\nM5\nG90\n";
  const Vec3 start = pair.sim().position;
  ASSERT_TRUE(pair.start_job(job));
  ASSERT_TRUE(pair.run_until([&] { return pair.has_event<event::JobEnded>(); }, 60000, "the job's end"));
  EXPECT_TRUE(pair.events_of<event::JobEnded>().front().completed) << pair.report();
  EXPECT_EQ(pair.duet()->board().last_file_name, "0:/gcodes/vemro.gcode");
  EXPECT_NEAR(pair.sim().position[0], start[0], 0.01);
  ASSERT_TRUE(pair.wait_idle());

  // A long file, stopped while it runs: the board halts, then comes back.
  std::string slow = "G21 G91\nM3 S1000\n";
  for (int i = 0; i < 40; ++i) slow += i % 2 == 0 ? "G1 X20 F300\n" : "G1 X-20\n";
  ASSERT_TRUE(pair.start_job(slow));
  ASSERT_TRUE(pair.run_until([&] { return pair.duet()->board().job_path.has_value(); }, 30000, "the file running"));
  pair.run_until([] { return false; }, 500);
  pair.machine().emergency_stop();
  ASSERT_TRUE(pair.run_until([&] { return pair.has_event<event::Alarm>(); }, 10000, "the alarm"));
  EXPECT_EQ(pair.events_of<event::Alarm>().front().code, 63);
  EXPECT_FALSE(pair.duet()->board().job_path);
  EXPECT_TRUE(pair.duet()->board().last_file_aborted);
  // The board restarts, the translator logs in again and greets.
  ASSERT_TRUE(pair.run_until([&] { return pair.events_of<event::ControllerGreeted>().size() >= 2; }, 20000,
                             "the greeting after the restart"));
  ASSERT_TRUE(pair.wait_idle(20000));
  ASSERT_TRUE(pair.machine().jog_step({1, 0, 0, 800}));
  ASSERT_TRUE(pair.wait_idle());
}

}  // namespace
}  // namespace vemro::virt::testing
