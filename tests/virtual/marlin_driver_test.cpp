// The real driver and its Marlin translator against the simulated Marlin
// board, in memory.
#include <string>

#include <gtest/gtest.h>

#include "machine/machine_event.hpp"
#include "virtual/driver_pair.hpp"

namespace vemro::virt::testing {
namespace {

namespace event = machine::event;

::testing::AssertionResult refused(std::string_view what, const machine::CommandError& error) {
  return ::testing::AssertionFailure() << what << " refused: " << error.text();
}

::testing::AssertionResult connect_and_home(DriverPair& pair) {
  if (auto connected = pair.connect(); !connected) return connected;
  if (auto idle = pair.wait_idle(); !idle) return idle;
  if (auto homing = pair.machine().home(std::nullopt); !homing) return refused("homing", homing.error());
  return pair.wait_idle();
}

TEST(MarlinDriver, GreetsJogsHomesAndProbes) {
  DriverPair pair(profiles::Firmware::marlin);
  ASSERT_TRUE(connect_and_home(pair));
  EXPECT_EQ(pair.machine().version(), "Marlin 2.1.2.1");
  EXPECT_TRUE(pair.machine().homed());
  EXPECT_EQ(pair.sim().homed, (std::array<bool, 3>{true, true, true}));
  const Vec3 homed = pair.sim().position;
  ASSERT_TRUE(near(pair.machine_position(), homed, 0.01));

  ASSERT_TRUE(pair.machine().jog_step({12.5, 40, -7.25, 800}));
  ASSERT_TRUE(pair.wait_idle());
  EXPECT_TRUE(near(pair.machine_position(), {homed[0] + 12.5, homed[1] + 40, homed[2] - 7.25}, 0.01));
  EXPECT_TRUE(near(pair.machine_position(), pair.sim().position, 0.01));

  EXPECT_TRUE(probes_the_stock(pair));
}

// 10,000 lines over a cable that spoils every 97th line: the board asks
// for those again, and every line is answered once.
TEST(MarlinDriver, LongJobCompletesThroughResends) {
  DriverPair pair(profiles::Firmware::marlin);
  ASSERT_TRUE(connect_and_home(pair));
  std::size_t written = 0;
  std::size_t spoiled = 0;
  pair.wire = [&](std::string& bytes) {
    for (std::size_t at = bytes.find('*'); at != std::string::npos; at = bytes.find('*', at + 1)) {
      if (++written % 97 == 0) {
        bytes[at + 1] = bytes[at + 1] == '1' ? '2' : '1';
        ++spoiled;
      }
    }
  };
  constexpr std::size_t kLines = 10'000;
  std::string job = "G21 G91\nM3 S1000\n";
  for (std::size_t i = 0; i + 4 < kLines; ++i) job += i % 2 ? "G1 X-0.2 Y-0.1 F3000\n" : "G1 X0.2 Y0.1 F3000\n";
  job += "M5\nG90\n";
  const Vec3 start = pair.sim().position;
  ASSERT_TRUE(pair.start_job(job));
  ASSERT_TRUE(pair.run_until([&] { return pair.has_event<event::JobEnded>(); }, 30 * 60 * 1000, "the job's end"));
  ASSERT_TRUE(pair.wait_idle());

  const auto ended = pair.events_of<event::JobEnded>();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_TRUE(ended.front().completed) << pair.report();
  ASSERT_TRUE(pair.job_progress());
  EXPECT_EQ(pair.job_progress()->acked, kLines);
  EXPECT_EQ(pair.job_progress()->sent, kLines);
  EXPECT_GT(spoiled, 90u);
  EXPECT_TRUE(pair.events_of<event::Error>().empty()) << pair.report();
  EXPECT_TRUE(near(std::optional<machine::Axes>(pair.sim().position), start, 1e-6));
}

}  // namespace
}  // namespace vemro::virt::testing
