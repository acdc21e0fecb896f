/*
 * Checks two records that shape a job's output: the post settings, which must report whether they
 * are still at their defaults, and the accessories, which produce the commands that stop vacuum
 * and coolant. The stop commands come from free text in a profile, so the table covers both which
 * accessories contribute and how each text is split, trimmed and filtered before a line is let
 * through.
 */
#include "profiles/output_records.hpp"

#include <gtest/gtest.h>

namespace vemro::profiles {
namespace {

using Lines = std::vector<std::string>;

// Each record changes a single member of a different type (a flag, a character, an enum), so a
// comparison that skipped one of them would fail here.
TEST(PostSettings, DefaultUntilOneSettingDiffers) {
  EXPECT_TRUE(PostSettings{}.is_default());
  PostSettings verbose;
  verbose.verbose = true;
  EXPECT_FALSE(verbose.is_default());
  PostSettings escape;
  escape.escape_char = U'%';
  EXPECT_FALSE(escape.is_default());
  PostSettings dwell;
  dwell.dwell_units = DwellUnits::p_seconds;
  EXPECT_FALSE(dwell.is_default());
}

TEST(Accessories, StopCommands) {
  struct Case {
    const char* what;
    bool has_vacuum, stop_vacuum;
    std::string vacuum_off;
    bool has_coolant, stop_coolant;
    std::string coolant_off;
    Lines expected;
  };
  // An off line counts only if the accessory is both present and to be stopped. Vacuum comes
  // before coolant, and a repeated line is sent once: "M10\r\nM11\rM9" with "M9\nM12" gives M10,
  // M11, M9, M12. An unfit line is dropped whole rather than repaired, without affecting the
  // others. The length limit is 255 bytes: "M10 " plus 252 X makes 256 and is dropped.
  const Case kCases[] = {
      {"defaults: no accessory", false, true, "M9", false, true, "M9", {}},
      {"both off lines equal", true, true, "M9", true, true, "M9", {"M9"}},
      {"trimmed, vacuum first", true, true, "  M10 ", true, true, "M9", {"M10", "M9"}},
      {"coolant not stopped", true, true, "M9", true, false, "M8", {"M9"}},
      {"blank coolant line", false, true, "M9", true, true, " \t ", {}},
      {"vacuum not present", false, true, "M10", true, true, "M9", {"M9"}},
      {"unicode blanks trimmed", true, true, "\xC2\xA0M10\xE3\x80\x80", false, true, "M9", {"M10"}},
      // A profile comes from clients: every line must be one safe line.
      {"split at CR and LF", true, true, "M10\r\nM11\rM9", true, true, "M9\nM12", {"M10", "M11", "M9", "M12"}},
      {"control byte", true, true, "M10\x18", true, true, "M9", {"M9"}},
      {"real-time bytes", true, true, "M10 \x85", true, true, "M9!", {}},
      {"status query and resume", true, true, "M10?", true, true, "~M9", {}},
      {"tab inside", true, true, "M10\tP1", false, true, "M9", {}},
      {"non-ASCII", true, true, "M10 (aspiration arrêtée)", false, true, "M9", {}},
      {"too long", true, true, "M10 " + std::string(252, 'X'), true, true, "M9", {"M9"}},
      {"255 bytes kept",
       true,
       true,
       "M10" + std::string(251, ' ') + "X",
       false,
       true,
       "M9",
       {"M10" + std::string(251, ' ') + "X"}},
  };
  for (const Case& c : kCases) {
    // A fresh record per case, so nothing carries over from the previous row.
    Accessories a;
    a.has_vacuum = c.has_vacuum;
    a.stop_vacuum = c.stop_vacuum;
    a.vacuum_off = c.vacuum_off;
    a.has_coolant = c.has_coolant;
    a.stop_coolant = c.stop_coolant;
    a.coolant_off = c.coolant_off;
    EXPECT_EQ(a.stop_commands(), c.expected) << c.what;
  }
  EXPECT_EQ(Accessories{}.stop_commands(), Lines{});
}

}  // namespace
}  // namespace vemro::profiles
