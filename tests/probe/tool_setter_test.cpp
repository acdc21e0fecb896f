/*
 * Checks the settings of a tool length sensor, the G-code that measures a tool on it, and the
 * height at which the tool travels. Generation depends on validation: settings with a problem give
 * its text as the error instead of lines. The travel height opens and closes the measurement, and
 * it is limited by the pull-off from the homing switches and by the top of Z.
 */
#include "probe/tool_setter.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "support/float_values.hpp"
#include "support/language_scope.hpp"

namespace vemro::probe {
namespace {

using Lines = std::vector<std::string>;
using vemro::testing::LanguageScope;

using vemro::testing::kNaN;

// Fields not set here keep their defaults, which show in the lines expected below: fast feed 150,
// precise feed 25, backoff 1.5 and precise distance 3.5.
ToolSetter setter() {
  ToolSetter s;
  s.position = {-10.5, -280};
  s.search_z = 40;
  s.approach_feed = 1000;
  return s;
}

TEST(ToolSetterValidate, ChecksInOrder) {
  LanguageScope english("en");
  const std::string missing = "Invalid sensor settings: missing value.";
  const std::string speed = "The precise speed must be slower than the fast speed.";
  const std::string distance = "The precise probing distance must exceed the backoff, which must be positive.";
  const std::string approach = "The approach speed to the sensor must be positive.";
  struct Case {
    const char* what;
    void (*change)(ToolSetter&);
    Lines problems;
  };
  // A value that is not a number is reported alone, even when the approach speed is bad too; the
  // other problems add up in a fixed order. The limits are strict: a backoff of 3.5 equals the
  // default precise distance and is refused. A search of 0 is reported with the distance text.
  const Case kCases[] = {
      {"usable", [](ToolSetter&) {}, {}},
      {"position X not a number", [](ToolSetter& s) { s.position[0] = kNaN; }, {missing}},
      {"z_lift not a number, approach 0",
       [](ToolSetter& s) {
         s.z_lift = kNaN;
         s.approach_feed = 0;
       },
       {missing}},
      {"precise feed 0", [](ToolSetter& s) { s.precise_feed = 0; }, {speed}},
      {"precise faster than fast", [](ToolSetter& s) { s.precise_feed = 200; }, {speed}},
      {"backoff equal to the precise distance", [](ToolSetter& s) { s.backoff = 3.5; }, {distance}},
      {"search 0", [](ToolSetter& s) { s.search_z = 0; }, {distance}},
      {"all three",
       [](ToolSetter& s) {
         s.fast_feed = 0;
         s.backoff = -1;
         s.approach_feed = -5;
       },
       {speed, distance, approach}},
  };
  for (const Case& c : kCases) {
    ToolSetter s = setter();
    c.change(s);
    EXPECT_EQ(validate(s), c.problems) << c.what;
  }
}

TEST(ToolSetterMeasure, NineLinesEachInMillimetres) {
  // The second probe starts 1.5 mm above the first contact and goes down 3.5 mm, so it can reach 2
  // mm below that contact.
  EXPECT_EQ(measure_gcode(setter(), -3, 0),
            (Lines{"G21 G94 G53 G0 Z-3", "G21 G94 G53 G1 X-10.5 Y-280 F1000", "G21 G91 G94 G38.2 Z-40 F150",
                   "G21 G91 G94 G0 Z1.5", "G21 G91 G94 G38.2 Z-3.5 F25", "G21 G91 G94 G0 Z1.5", "G90",
                   "G21 G94 G53 G0 Z-3"}));

  struct Case {
    std::optional<double> z_lift;
    double pull_off;
    std::string travel;
    double top = 0;  // the top of Z where the controller puts it
  };
  // The travel height is the lowest of the wanted lift, the pull-off height and 0.5 mm under the
  // top. So a lift of -0.2 is held at -1, and with the top at 20 a pull-off of 19.8 gives 19.5. A
  // pull-off that is not a number falls back to the 0.5 mm margin.
  const Case kCases[] = {
      {-10, -1, "G21 G94 G53 G0 Z-10"},
      {-0.2, -1, "G21 G94 G53 G0 Z-1"},
      {std::nullopt, -0.5, "G21 G94 G53 G0 Z-0.5"},
      {std::nullopt, -0.2, "G21 G94 G53 G0 Z-0.5"},
      {std::nullopt, kNaN, "G21 G94 G53 G0 Z-0.5"},
      // FluidNC homing Z towards positive at mpos_mm 20.
      {std::nullopt, 19, "G21 G94 G53 G0 Z19", 20},
      {std::nullopt, 19.8, "G21 G94 G53 G0 Z19.5", 20},
      {std::nullopt, -1, "G21 G94 G53 G0 Z-1", 20},
      {5, 19, "G21 G94 G53 G0 Z5", 20},
  };
  for (const Case& c : kCases) {
    ToolSetter s = setter();
    s.z_lift = c.z_lift;
    const auto lines = measure_gcode(s, c.pull_off, c.top);
    ASSERT_TRUE(lines);
    EXPECT_EQ(lines->front(), c.travel) << c.pull_off;
    EXPECT_EQ(lines->back(), c.travel) << c.pull_off;
  }

  LanguageScope french("fr");
  ToolSetter broken = setter();
  broken.precise_feed = 0;
  EXPECT_EQ(measure_gcode(broken, -1, 0).error(), "La vitesse précise doit être plus lente que la vitesse rapide.");
}

// The pull-off distance becomes a height below zero, at least 0.5 mm down: 3 gives -3, while 0.2,
// an unknown value or one that is not a number gives -0.5.
TEST(LiftHeight, UnderTheHomingSwitches) {
  EXPECT_EQ(lift_height(3), -3);
  EXPECT_EQ(lift_height(0.5), -0.5);
  EXPECT_EQ(lift_height(0.2), -0.5);
  EXPECT_EQ(lift_height(kNaN), -0.5);
  EXPECT_EQ(lift_height(std::nullopt), -0.5);
}

}  // namespace
}  // namespace vemro::probe
