/*
 * Pins the text exchanged between $ commands with bracketed reports on one side and G and M words
 * on the other. The functions are called with plain values, and settings_from_firmware adds its
 * results to the map it is given. Strings are compared exactly, so spacing, field order and
 * rounding all count.
 */
#include "bridge/translation.hpp"

#include <string>

#include <gtest/gtest.h>

namespace vemro::bridge {
namespace {

TEST(Translation, StatusReport) {
  StatusFields fields;
  fields.state = "Idle";
  fields.machine_position = {10, 0, -1.5};
  fields.flood = true;
  EXPECT_EQ(format_status_report(fields), "<Idle|MPos:10,0,-1.5|FS:0,0|WCO:0,0,0|Ov:100,100,100|A:F>");
  fields.flood = false;
  EXPECT_EQ(format_status_report(fields), "<Idle|MPos:10,0,-1.5|FS:0,0|WCO:0,0,0|Ov:100,100,100>");
  // The A field lists the spindle letter, then F and M for coolant, and is left out when all are
  // off. Numbers round to three decimals without trailing zeros: 1.2346 becomes 1.235 and 0.0004
  // becomes 0.
  fields.spindle_direction = 2;
  fields.flood = fields.mist = true;
  fields.extra_fields = {"DJ:a.gcode,50"};
  fields.work_offset = {0.0004, 1.2346, -3};
  EXPECT_EQ(format_status_report(fields),
            "<Idle|MPos:10,0,-1.5|FS:0,0|WCO:0,1.235,-3|Ov:100,100,100|A:CFM|DJ:a.gcode,50>");
}

TEST(Translation, ModalReport) {
  gcode::ModalState modal;
  EXPECT_EQ(format_modal_report(modal), "[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]");
  modal.work_system = 0;
  EXPECT_EQ(format_modal_report(modal).substr(0, 11), "[GC:G0 G54 ");
  modal.work_system = 7;
  modal.motion = gcode::Motion::Probe;
  modal.probe_sub_code = 4;
  modal.spindle = 1;
  modal.flood = modal.mist = true;
  modal.tool = 3;
  modal.feed = 500;
  modal.spindle_speed = 12000;
  modal.metric = false;
  modal.absolute = false;
  EXPECT_EQ(format_modal_report(modal), "[GC:G38.4 G59 G17 G20 G91 G94 M3 M7 M8 T3 F500 S12000]");
}

TEST(Translation, Jogs) {
  const auto jog = parse_jog("$J=G91 G21 X10 F1000");
  ASSERT_TRUE(jog);
  EXPECT_EQ(*jog, (JogRequest{10.0, std::nullopt, std::nullopt, 1000, true, false, false}));
  EXPECT_EQ(parse_jog("$J=X1 F100 F200")->feed, 200);
  EXPECT_TRUE(parse_jog("$J=G53 G20 Z-1 F5")->machine_coordinates);
  // Each string breaks a rule: a jog needs a nonzero feed and at least one axis, and takes no
  // motion or spindle word.
  for (const char* bad : {"$J=X10", "$J=X10 F0", "$J=G1 X10 F10", "$J=G38.2 X1 F10", "$J=X1 S1 F10", "$j=X1 F10",
                          "$J=F100", "$J=", "$J=G91.1 X1 F1"}) {
    EXPECT_FALSE(parse_jog(bad)) << bad;
  }
  EXPECT_EQ(format_jog_words(JogRequest{10.0, std::nullopt, -2.5, 1000}), "X10 Z-2.5 F1000");
  EXPECT_EQ(format_jog_words(JogRequest{std::nullopt, std::nullopt, 0.0004, 50}), "Z0 F50");
}

TEST(Translation, SettingsBothWays) {
  EXPECT_EQ(parse_setting_write("$110  =  3000.5"), (std::pair<std::uint32_t, double>{110, 3000.5}));
  for (const char* bad : {"$x=1", "$=1", "$110", "$110=abc", "110=1"}) EXPECT_FALSE(parse_setting_write(bad)) << bad;

  EXPECT_EQ(settings_to_firmware(100, 80), "M92 X80");
  // The last digit picks the axis, 0 to 2 for X to Z. Setting 111 is per minute and M203 per
  // second, so 3000 / 60 gives Y50; reading Z8 back gives 8 * 60 = 480.
  EXPECT_EQ(settings_to_firmware(111, 3000), "M203 Y50");
  EXPECT_EQ(settings_to_firmware(122, 250), "M201 Z250");
  EXPECT_FALSE(settings_to_firmware(103, 1));
  EXPECT_FALSE(settings_to_firmware(100, 0));
  EXPECT_FALSE(settings_to_firmware(100, -5));
  EXPECT_FALSE(settings_to_firmware(10, 1));

  SettingsMap settings;
  EXPECT_TRUE(settings_from_firmware("echo:  M203 X50 Y50 Z8 ; units/s", settings));
  EXPECT_EQ(settings, (SettingsMap{{110, "3000"}, {111, "3000"}, {112, "480"}}));
  EXPECT_TRUE(settings_from_firmware("M92 X80 Y80 Z400", settings));
  EXPECT_EQ(settings.at(102), "400");
  EXPECT_FALSE(settings_from_firmware("M92.1 X1", settings));
  EXPECT_FALSE(settings_from_firmware("G92 X1", settings));
  EXPECT_FALSE(settings_from_firmware("echo: M92 E93", settings));
}

// The current motion word, G0 at the start, is put before lines that have axis words but no motion
// of their own. G80 ends this, so X4 stays bare, and a probe is not repeated: Z-2 after G38.2 is
// left as written.
TEST(Translation, MotionMadeExplicit) {
  EXPECT_EQ(make_motion_explicit("G1 X1 F500\nX2\n  Y3\nG80\nX4"), "G1 X1 F500\nG1 X2\n  G1 Y3\nG80\nX4");
  EXPECT_EQ(make_motion_explicit("X1\nM3 S1000\nT2\nF100\n"), "G0 X1\nM3 S1000\nT2\nF100\n");
  EXPECT_EQ(make_motion_explicit("G38.2 Z-1 F10\nZ-2\n"), "G38.2 Z-1 F10\nZ-2\n");
  EXPECT_TRUE(needs_motion_word("X1 (comment) Y2"));
  EXPECT_FALSE(needs_motion_word("F100 S2"));
}

// The bound that sizes the board file frame: the shortest lines that get a
// motion word make the most of a job, and reach it exactly.
TEST(Translation, MotionMadeExplicitAtMostDoublesAJob) {
  for (std::string_view job : {"X1", "X1\nX1", "X1\nX1\n", "x1\r\nY2\n", "G1 X1\nY2\nZ3", "X\nX.\n"}) {
    EXPECT_LE(make_motion_explicit(job).size(), explicit_motion_bound(job.size())) << job;
  }
  // The job is 8 bytes, and each of its three lines gains the three bytes of "G0 ", giving 8 + 9 =
  // 17.
  EXPECT_EQ(make_motion_explicit("X1\nX1\nX1").size(), explicit_motion_bound(8));
}

TEST(Translation, FeedOverrideSteps) {
  struct Case {
    std::uint32_t from;
    unsigned char byte;
    std::uint32_t to;
  };
  // Results stay between 10 and 200: 0x91 takes 195 only to 200, and 0x92 takes 15 only to 10.
  // 0x85 is no feed step and changes nothing.
  constexpr Case kCases[] = {{150, 0x90, 100}, {195, 0x91, 200}, {15, 0x92, 10},  {100, 0x92, 90},
                             {200, 0x93, 200}, {10, 0x94, 10},   {100, 0x94, 99}, {100, 0x85, 100}};
  for (const auto& c : kCases) EXPECT_EQ(step_feed_override(c.from, c.byte), c.to) << c.from << " " << int(c.byte);
}

TEST(Translation, BoardFileNames) {
  struct Case {
    std::string_view name;
    std::string_view expected;
  };
  // Either slash ends a directory part, and a name without an extension gets .gcode. Empty names,
  // or ones of only dots or underscores, fall back to vemro.gcode.
  constexpr Case kCases[] = {
      {"C:\\jobs\\my part.nc", "my part.nc"},
      {"/tmp/plate", "plate.gcode"},
      {"", "vemro.gcode"},
      {"__", "vemro.gcode"},
      {"...", "vemro.gcode"},
      {"a/\xC3\xA9.nc", "_.nc"},
      {"v1.2.nc", "v1.2.nc"},
      {"a*b?.nc", "a_b_.nc"},
  };
  for (const auto& c : kCases) EXPECT_EQ(sd_file_name(c.name), c.expected) << c.name;
}

}  // namespace
}  // namespace vemro::bridge
