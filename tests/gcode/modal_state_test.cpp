/*
 * Checks the record of modes that G-code lines build up. The helper feeds parsed lines to
 * apply_words one after another, and the tests compare the resulting state. The record is also
 * filled from a controller's [GC:...] report, and preamble turns it back into a line that sets the
 * modes again.
 */
#include "gcode/modal_state.hpp"

#include <gtest/gtest.h>

namespace vemro::gcode {
namespace {

// The state is passed by value, so each call works on its own copy. A line that does not parse is
// reported as a failure and skipped, and the later ones still apply.
ModalState after(std::initializer_list<std::string_view> lines, ModalState state = {}) {
  for (std::string_view line : lines) {
    const auto words = parse_words(line);
    EXPECT_TRUE(words) << line;
    if (words) state.apply_words(*words);
  }
  return state;
}

TEST(ModalState, UnitsApplyToEveryFeedOfTheirLine) {
  // Feeds are stored in millimetres: 10 inches times 25.4 is 254. The order within the line does
  // not matter, so units must be settled before any F is converted.
  EXPECT_EQ(after({"G20 F10"}).feed, 254);
  EXPECT_EQ(after({"F10 G20"}).feed, 254);
  EXPECT_FALSE(after({"G20 F10"}).metric);
  EXPECT_EQ(after({"G20", "G21 F10"}).feed, 10);
}

TEST(ModalState, InverseTimeGovernsOnlyLaterFeeds) {
  const ModalState g93_first = after({"G93 F2"});
  EXPECT_FALSE(g93_first.feed);
  EXPECT_TRUE(g93_first.inverse_time);

  // Unlike units, G93 acts from its place in the line: this F2 comes before it and is still stored
  // as a feed.
  const ModalState f_first = after({"F2 G93"});
  EXPECT_EQ(f_first.feed, 2);
  EXPECT_TRUE(f_first.inverse_time);
}

TEST(ModalState, MotionAndModes) {
  const ModalState probe = after({"G38.3 Z-10"});
  EXPECT_EQ(probe.motion, Motion::Probe);
  EXPECT_EQ(probe.probe_sub_code, 3);
  ModalState tool_zero;
  tool_zero.tool = 0;
  // None of these lines touches the state except through T0. The sub-codes matter: G54.1 must not
  // select G54, nor G38.1 set a probing motion.
  EXPECT_EQ(after({"G38.1 Z-1", "G54.1", "G43.1 Z2", "G4 P1", "M6 T0", "M123"}), tool_zero);

  const ModalState s = after({"G91 G55 G18 G2 M4 M7 S12000 T2", "G80", "T-3"});
  EXPECT_EQ(s.motion, Motion::Cancel);
  EXPECT_FALSE(s.absolute);
  // Work systems count from 1 here, so G55 is 2.
  EXPECT_EQ(s.work_system, 2);
  EXPECT_EQ(s.plane, Plane::ZX);
  EXPECT_EQ(s.spindle, 2);
  EXPECT_TRUE(s.mist);
  EXPECT_EQ(s.spindle_speed, 12000);
  // T-3 replaces the earlier T2 and is held at 0, while T7.9 below is cut to 7.
  EXPECT_EQ(s.tool, 0u);
  EXPECT_EQ(after({"T7.9"}).tool, 7u);
  EXPECT_EQ(after({"M8 M7", "M9"}), ModalState{});
}

TEST(ModalState, ProgramEndKeepsFeedToolSpeedAndUnits) {
  const ModalState s = after({"G20 F10 S1000 T2 M3 M8 G91 G59 G19 G2", "G93", "M30"});
  ModalState expected;
  expected.feed = 254;
  expected.tool = 2;
  expected.spindle_speed = 1000;
  expected.metric = false;
  // The program end sets the motion to G1 whatever was active, here G2 and below G3.
  expected.motion = Motion::G1;
  EXPECT_EQ(s, expected);
  EXPECT_EQ(after({"G3 M3", "M2"}).motion, Motion::G1);
}

TEST(ModalState, Preamble) {
  ModalState inches;
  inches.metric = false;
  inches.feed = 254;
  // The stored 254 mm is written in the units of the line itself: 254 / 25.4 gives F10 after G20.
  EXPECT_EQ(inches.preamble(), "G17 G20 G90 G94 G54 F10");

  EXPECT_EQ(ModalState{}.preamble(), "G17 G21 G90 G94 G54");
  EXPECT_EQ(after({"G19 G91 G59 F600"}).preamble(), "G19 G21 G91 G94 G59 F600");
  // No F is written under G93, nor for a feed of 0 or one never set.
  EXPECT_EQ(after({"F600 G93"}).preamble(), "G17 G21 G90 G93 G54");
  EXPECT_EQ(after({"F0"}).preamble(), "G17 G21 G90 G94 G54");

  ModalState odd;
  // A number outside 1 to 6 is held to the nearest end: 0 gives G54 and 9 gives G59.
  odd.work_system = 0;
  EXPECT_EQ(odd.preamble(), "G17 G21 G90 G94 G54");
  odd.work_system = 9;
  EXPECT_EQ(odd.preamble(), "G17 G21 G90 G94 G59");
}

TEST(ModalState, FromGcReport) {
  const auto grbl = ModalState::from_gc_report("[GC:G1 G55 G18 G20 G91 G94 M3 M8 T2 F10 S1200]");
  ASSERT_TRUE(grbl);
  // A report must leave the same state as the same words in a program, inch feed included.
  EXPECT_EQ(*grbl, after({"G1 G55 G18 G20 G91 G94 M3 M8 T2 F10 S1200"}));
  EXPECT_EQ(grbl->feed, 254);

  EXPECT_EQ(ModalState::from_gc_report("[GC:]"), ModalState{});
  for (std::string_view bad : {"[GC:", "[GC:G0", "GC:G0]", "[G54:0,0,0]", "[GC:G0 ?]"}) {
    EXPECT_FALSE(ModalState::from_gc_report(bad)) << bad;
  }
}

TEST(ModalState, MotionCode) {
  EXPECT_EQ(motion_code(Motion::G0, 0), "G0");
  EXPECT_EQ(motion_code(Motion::G3, 0), "G3");
  EXPECT_EQ(motion_code(Motion::Cancel, 0), "G80");
  EXPECT_EQ(motion_code(Motion::Probe, 4), "G38.4");
  // Sub-code 0 stands for none given and falls back to G38.2.
  EXPECT_EQ(motion_code(Motion::Probe, 0), "G38.2");
}

}  // namespace
}  // namespace vemro::gcode
