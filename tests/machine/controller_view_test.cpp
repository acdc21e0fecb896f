/*
 * Feeds a ControllerView controller lines and events and checks the picture it keeps of positions,
 * build options, homing and controller kind. What one call stores stays for the next, so the order
 * of calls within a test matters. Readers hand back what the caller needs at once, such as a
 * usable buffer size, while the accessors show what was kept.
 */
#include "machine/controller_view.hpp"

#include <gtest/gtest.h>

namespace vemro::machine {
namespace {

// A position derived from the other one would assume a work offset that
// nobody read: it stays unknown until the controller tells the offset.
TEST(ControllerView, DerivesNoPositionFromAnUnknownOffset) {
  ControllerView view(FirmwareFamily::Grbl);
  view.read_status_report("Idle|MPos:10,20,30");
  EXPECT_TRUE(view.status().machine_position);
  EXPECT_FALSE(view.status().work_position);

  ASSERT_TRUE(view.read_parameter_line("[G54:1.000,2.000,3.000]"));
  ASSERT_TRUE(view.read_parser_state("[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]"));
  view.read_status_report("Idle|MPos:10,20,30");
  // Work position is machine position less the offset of the active G54: 10-1, 20-2 and 30-3.
  EXPECT_EQ(view.status().work_position, (Axes{9, 18, 27}));
  EXPECT_EQ(view.offset_from_parameters(), (Axes{1, 2, 3}));
}

TEST(ControllerView, ReadsBuildOptionsWithinBounds) {
  ControllerView view(FirmwareFamily::Grbl);
  EXPECT_FALSE(view.build_options());
  // One byte of the reported buffer is held back: 254 gives 253. Likewise the floor of 64 turns 20
  // into 63, and a ceiling of 16384 turns 99999 into 16383.
  EXPECT_EQ(view.read_build_options("OPT:VNMZL,35,254"), 253u);
  EXPECT_EQ(view.build_options(), "VNMZL");
  EXPECT_EQ(view.planner_blocks(), 35u);
  EXPECT_EQ(view.read_build_options("OPT:V,0,20"), 63u);  // the buffer is at least 64 bytes
  EXPECT_EQ(view.planner_blocks(), 35u);                  // a zero count is no count
  EXPECT_EQ(view.read_build_options("OPT:V,200000,99999"), 16383u);
  EXPECT_EQ(view.planner_blocks(), 100000u);
  EXPECT_FALSE(view.read_build_options("OPT:V"));
  EXPECT_EQ(view.build_options(), "V");
}

TEST(ControllerView, HomedOnceEveryAxisIsUntilAnAlarmLosesThePosition) {
  ControllerView view(FirmwareFamily::Grbl);
  EXPECT_FALSE(view.homing_done(0));
  EXPECT_FALSE(view.homing_done(1));
  EXPECT_TRUE(view.homing_done(2));  // the axis that completes the set
  EXPECT_FALSE(view.homing_done(2));
  view.set_work_zero_known(0);

  // The argument tells whether the alarm costs the position: with false the homing survives, with
  // true both the homing and the work zero marked above are dropped.
  view.alarm(false);
  EXPECT_TRUE(view.homed());
  EXPECT_EQ(view.state().kind, GrblState::Alarm);
  view.alarm(true);
  EXPECT_FALSE(view.homed());
  EXPECT_TRUE(view.position_lost());
  EXPECT_EQ(view.work_zero_set(), (std::array<bool, 3>{}));
  view.homing_done(std::nullopt);
  EXPECT_FALSE(view.position_lost());
}

TEST(ControllerView, KindFollowsTheGreetingAndTheFamily) {
  ControllerView view(FirmwareFamily::Grbl);
  view.read_greeting("Grbl 1.1h ['$' for help]", FirmwareFamily::Grbl);
  EXPECT_EQ(view.kind(), ControllerKind::Grbl);
  view.read_greeting("GrblHAL 1.1f ['$' or '$HELP' for help]", FirmwareFamily::Grbl);
  EXPECT_EQ(view.kind(), ControllerKind::GrblHal);
  view.read_greeting("Grbl 3.7 [FluidNC v3.7.8 (wifi) '$' for help]", FirmwareFamily::Grbl);
  EXPECT_EQ(view.kind(), ControllerKind::FluidNc);
  view.follow_family(FirmwareFamily::Marlin);
  EXPECT_EQ(view.kind(), ControllerKind::Marlin);
  view.follow_family(FirmwareFamily::Grbl);  // stays what was last recognised
  EXPECT_EQ(view.kind(), ControllerKind::Marlin);
}

}  // namespace
}  // namespace vemro::machine
