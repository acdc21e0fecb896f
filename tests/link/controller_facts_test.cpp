/*
 * Pins how facts about a controller are derived from its kind plus whatever it has announced:
 * planner size, SD card and who handles tool changes. Each expectation is a direct call with
 * literal inputs, so no link or transport is needed.
 */
#include "link/controller_facts.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace vemro::link::controller_facts {
namespace {

using machine::ControllerKind;

// A told count gets one added and is then raised to at least 16: 34 gives 35, while 7 gives 8 and
// so 16. Only when nothing was told does the kind decide.
TEST(ControllerFacts, PlannerBlocksFromWhatTheControllerTold) {
  struct Case {
    std::optional<std::uint32_t> known;
    ControllerKind kind;
    std::uint32_t blocks;
  };
  // One more than this would wrap to 0, which the floor would then turn into 16.
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  const Case cases[] = {
      {std::nullopt, ControllerKind::Grbl, 16},
      {std::nullopt, ControllerKind::GrblHal, 128},
      {std::nullopt, ControllerKind::FluidNc, 128},
      {std::nullopt, ControllerKind::Smoothieware, 128},
      {std::nullopt, ControllerKind::Marlin, 128},
      {std::nullopt, ControllerKind::Duet, 128},
      {15, ControllerKind::Grbl, 16},  // the running block counts
      {34, ControllerKind::Grbl, 35},
      {7, ControllerKind::GrblHal, 16},  // the floor, whatever the kind
      {0, ControllerKind::Grbl, 16},
      {kMax, ControllerKind::Grbl, kMax},  // saturates
  };
  for (const auto& c : cases) {
    EXPECT_EQ(planner_blocks(c.known, c.kind), c.blocks) << c.known.value_or(0) << " " << static_cast<int>(c.kind);
  }
}

TEST(ControllerFacts, CardAndToolChangesByControllerKindAndAnnouncements) {
  machine::ExtensionFlags none;
  machine::ExtensionFlags sd;
  sd.sd = true;
  EXPECT_TRUE(sd_card(ControllerKind::FluidNc, none));
  EXPECT_TRUE(sd_card(ControllerKind::Smoothieware, none));
  EXPECT_FALSE(sd_card(ControllerKind::GrblHal, none));
  EXPECT_TRUE(sd_card(ControllerKind::GrblHal, sd));
  // For these kinds even an announced card must not count.
  for (const auto kind : {ControllerKind::Grbl, ControllerKind::Marlin, ControllerKind::Duet}) {
    EXPECT_FALSE(sd_card(kind, sd)) << static_cast<int>(kind);
  }

  machine::ExtensionFlags changer;  // "ATC" sets both
  changer.tc = true;
  changer.atc = true;
  machine::MachineOptions m6;
  m6.tool_change_m6 = true;
  // Keeps its defaults for the first check, so changing a default in MachineOptions can break it.
  machine::MachineOptions pause_m0;
  EXPECT_FALSE(job_tool_changes(m6, changer));  // the controller changes tools itself
  EXPECT_TRUE(job_tool_changes(m6, none));
  EXPECT_TRUE(job_tool_changes(pause_m0, changer));
  pause_m0.stop_on_m6 = false;
  EXPECT_FALSE(job_tool_changes(pause_m0, none));
}

}  // namespace
}  // namespace vemro::link::controller_facts
