// The real driver and its Smoothieware translator against the simulated
// Smoothieware board, in memory.
#include <string>

#include <gtest/gtest.h>

#include "machine/machine_event.hpp"
#include "virtual/driver_pair.hpp"
#include "virtual/sd_card.hpp"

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

TEST(SmoothieDriver, GreetsJogsAndHomes) {
  DriverPair pair(profiles::Firmware::smoothieware);
  ASSERT_TRUE(connect_and_home(pair));
  EXPECT_EQ(pair.machine().version(), "Smoothieware edge-vemro0");
  EXPECT_EQ(pair.machine().controller_kind(), machine::ControllerKind::Smoothieware);
  EXPECT_TRUE(pair.machine().homed());
  EXPECT_EQ(pair.sim().homed, (std::array<bool, 3>{true, true, true}));
  const Vec3 homed = pair.sim().position;
  ASSERT_TRUE(near(pair.machine_position(), homed, 0.001));

  ASSERT_TRUE(pair.machine().jog_step({12.5, 40, -7.25, 800}));
  ASSERT_TRUE(pair.wait_idle());
  EXPECT_TRUE(near(pair.machine_position(), {homed[0] + 12.5, homed[1] + 40, homed[2] - 7.25}, 0.001));
  EXPECT_TRUE(near(pair.machine_position(), pair.sim().position, 0.001));
  EXPECT_TRUE(pair.events_of<event::Error>().empty()) << pair.report();
  EXPECT_TRUE(pair.events_of<event::Alarm>().empty()) << pair.report();
}

TEST(SmoothieDriver, LongJobCompletes) {
  DriverPair pair(profiles::Firmware::smoothieware);
  ASSERT_TRUE(connect_and_home(pair));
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
  EXPECT_TRUE(pair.events_of<event::Error>().empty()) << pair.report();
  EXPECT_TRUE(near(std::optional<machine::Axes>(pair.sim().position), start, 1e-6));
}

TEST(SmoothieDriver, PlaysACardFileAndRefusesAMissingOne) {
  DriverPair pair(profiles::Firmware::smoothieware);
  pair.sim().setup.sd_files = demo_sd_files();
  ASSERT_TRUE(connect_and_home(pair));
  machine::Machine& m = pair.machine();
  // The work origin 10 mm below the homed corner, where the square fits.
  ASSERT_TRUE(m.jog_step({0, 0, -10, 800}));
  ASSERT_TRUE(pair.wait_idle());
  ASSERT_TRUE(m.send_command("G10 L20 P1 X0 Y0 Z0"));
  ASSERT_TRUE(pair.wait_idle());

  ASSERT_TRUE(m.list_sd_files());
  ASSERT_TRUE(pair.run_until([&] { return pair.has_event<event::SdFilesRead>(); }, 2000, "the card's files"));
  ASSERT_EQ(m.sd_files().size(), 2u);
  EXPECT_EQ(m.sd_files()[0], (machine::CardFile{"/sd/essai-carte-sd.nc", 136}));

  auto prompt = m.ask_confirmation(machine::ConfirmAction::StartJob);
  ASSERT_TRUE(m.run_sd_file("/sd/absent.nc", prompt.token, machine::ConfirmAction::StartJob));
  ASSERT_TRUE(pair.run_until([&] { return pair.has_event<event::Error>(); }, 2000, "the refused play"));
  EXPECT_FALSE(pair.sim().sd_job);
  ASSERT_TRUE(pair.wait_idle());

  prompt = m.ask_confirmation(machine::ConfirmAction::StartJob);
  ASSERT_TRUE(m.run_sd_file(m.sd_files()[0].name, prompt.token, machine::ConfirmAction::StartJob));
  ASSERT_TRUE(pair.run_until([&] { return pair.sim().sd_job.has_value(); }, 2000, "the card's job"));
  EXPECT_EQ(pair.sim().sd_job->name, "/essai-carte-sd.nc");
  ASSERT_TRUE(pair.run_until([&] { return pair.status().sd_progress.has_value(); }, 5000, "the card's progress"));
  ASSERT_TRUE(pair.run_until([&] { return !pair.sim().sd_job && !pair.status().sd_progress; }, 10 * 60 * 1000,
                             "the card job's end"));
  EXPECT_EQ(pair.events_of<event::Error>().size(), 1u) << pair.report();
  EXPECT_TRUE(pair.events_of<event::Alarm>().empty()) << pair.report();
}

}  // namespace
}  // namespace vemro::virt::testing
