/*
 * Checks the parsers for the extra lines some controllers send, covering feature lists, card
 * files, setting descriptions and messages, and the rule for card file names.
 */
#include "gcode/extensions.hpp"

#include <gtest/gtest.h>

namespace vemro::machine {
namespace {

TEST(Extensions, FeatureList) {
  // ATC sets tc as well as atc, and unknown words such as VARSPINDLE are skipped. Words are
  // trimmed but case-sensitive, so " sd ,Sd" sets nothing.
  EXPECT_EQ(extensions::parse_newopt("VARSPINDLE,ENUMS,SD,ATC"),
            (ExtensionFlags{.sd = true, .tc = true, .atc = true, .enums = true}));
  EXPECT_EQ(extensions::parse_newopt(" TC , WIFI"), (ExtensionFlags{.tc = true, .network = true}));
  EXPECT_EQ(extensions::parse_newopt("ETH"), (ExtensionFlags{.network = true}));
  EXPECT_EQ(extensions::parse_newopt(""), ExtensionFlags{});
  EXPECT_EQ(extensions::parse_newopt(" sd ,Sd"), ExtensionFlags{});
}

TEST(Extensions, CardFiles) {
  EXPECT_EQ(extensions::parse_file_line("FILE:/jobs/plate.nc|SIZE:20480"), (CardFile{"/jobs/plate.nc", 20480}));
  EXPECT_EQ(extensions::parse_file_line("FILE: a.nc |X:1| SIZE: +12 "), (CardFile{"a.nc", 12}));
  // The first SIZE decides: 12x is no number, so the size stays empty, the later SIZE:5 is not
  // used, and the file is still listed.
  EXPECT_EQ(extensions::parse_file_line("FILE:a.nc|SIZE:12x|SIZE:5"), (CardFile{"a.nc", std::nullopt}));
  EXPECT_EQ(extensions::parse_file_line("FILE:a.nc"), (CardFile{"a.nc", std::nullopt}));
  for (std::string_view no : {"FILE:|SIZE:10", "FILE", "file:a.nc", "FILE: "}) {
    EXPECT_FALSE(extensions::parse_file_line(no)) << no;
  }
}

TEST(Extensions, SettingDescriptions) {
  // The second field is dropped, and so is whatever follows the unit.
  EXPECT_EQ(extensions::parse_setting_line("SETTING:110|5|X-axis maximum rate|mm/min|6|###0.000|0|100000"),
            (SettingDescription{110, "X-axis maximum rate", "mm/min"}));
  EXPECT_EQ(extensions::parse_setting_line("SETTING:+32|1| Laser mode "), (SettingDescription{32, "Laser mode", ""}));
  // A label is required, and 4294967296 is 2^32, one more than 32 bits hold.
  for (std::string_view no : {"SETTING:30|0|", "SETTING:30|0", "SETTING:x|0|Label", "SETTING:-1|0|L",
                              "SETTING:4294967296|0|L", "setting:1|0|L"}) {
    EXPECT_FALSE(extensions::parse_setting_line(no)) << no;
  }
}

TEST(Extensions, MessageLevels) {
  struct Case {
    std::string_view text;
    bool debug;
    uint8_t level;
    std::string_view message;
  };
  // The prefix matches in either case and is removed. Only errors get level 3; debug is a separate
  // flag beside level 2.
  constexpr Case kCases[] = {
      {"info: spindle at speed", false, 2, "spindle at speed"},
      {"WARN:low air", false, 2, "low air"},
      {" Err: bad ", false, 3, "bad"},
      {"ERROR:9", false, 3, "9"},
      {"Debug: x", true, 2, "x"},
      {"DBG:y", true, 2, "y"},
      {" Reset to continue ", false, 2, "Reset to continue"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(extensions::message_level(c.text), (ControllerMessage{c.debug, c.level, std::string(c.message)}))
        << c.text;
  }
}

TEST(Extensions, CardFileNames) {
  EXPECT_TRUE(extensions::valid_file_name("/jobs/plate 2.nc"));
  EXPECT_TRUE(extensions::valid_file_name(std::string(128, 'a')));
  // The limit is 128 characters. GRBL acts on ?, ! and ~ wherever they appear in the stream, so a
  // name holding one could not be sent intact.
  for (const std::string& no :
       {std::string(), std::string(129, 'a'), std::string("a?.nc"), std::string("a!"), std::string("$x"),
        std::string("~"), std::string("tab\t"), std::string("\xC3\xA9.nc")}) {
    EXPECT_FALSE(extensions::valid_file_name(no)) << no;
  }
}

}  // namespace
}  // namespace vemro::machine
