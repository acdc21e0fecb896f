#include "link/raw_line_check.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "machine/machine.hpp"
#include "support/language_scope.hpp"

namespace vemro::station {
namespace {

profiles::KeepOutZone clamp(bool enabled = true) {
  profiles::KeepOutZone zone;
  zone.name = "Clamp";
  zone.shape = profiles::ZoneShape{profiles::ZoneShape::Rect{-60, -60, 20, 20}};
  zone.enabled = enabled;
  return zone;
}

// Answers "ok" to every line the machine sends until it sends none.
void answer_all(machine::Machine& m, std::uint64_t now) {
  for (int round = 0; round < 20; ++round) {
    const std::string sent = m.flush_output();
    const auto lines = std::count(sent.begin(), sent.end(), '\n');
    if (lines == 0) return;
    for (int i = 0; i < lines; ++i) m.feed_bytes("ok\r\n", now);
  }
}

// A homed machine standing still at machine X0 Y0 Z-10, its work zero at
// machine Z-20, in G90 and G54.
void stand_homed(machine::Machine& m) {
  constexpr std::string_view kReport = "<Idle|MPos:0.000,0.000,-10.000|WCO:0.000,0.000,-20.000>\r\n";
  m.on_link_open(0);
  m.feed_bytes("Grbl 1.1h ['$' for help]\r\n$22=1\r\n[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]\r\n", 0);
  m.feed_bytes(kReport, 1);
  answer_all(m, 1);
  ASSERT_TRUE(m.home(std::nullopt));
  answer_all(m, 2);
  m.feed_bytes(kReport, 3);
  ASSERT_TRUE(m.homed());
}

constexpr std::string_view kCardRefusal =
    "No-go zones cannot be checked: the controller would play a file from its card, which Vemro cannot read. Send "
    "the G-code from Vemro, or turn the zones off.";

TEST(RawLineCheck, LinesAreCheckedInTurnFromWhereTheOnesBeforeLeaveTheTool) {
  vemro::testing::LanguageScope english("en");
  struct Case {
    std::vector<std::string> lines;
    std::string_view refusal;  // its start; empty: accepted
  };
  const Case cases[] = {
      {{"$F=job.nc"}, kCardRefusal},
      {{"G0 X-10", "$SD/Run=/a.nc"}, kCardRefusal},
      {{"$N0=G0 X-50"},
       "No-go zones cannot be checked: “$N0=G0 X-50” changes the controller startup lines, run at every reset "
       "without any check by Vemro. Turn the zones off to do this."},
      {{"G0 X-50 Y-50"}, "No-go zone “Clamp” (machine)"},
      {{"G0 X-10", "G0 Y-10", "$$", "G0 X-20"}, ""},
      // The position and the modal state are carried from line to line.
      {{"G0 X-20 Y-20", "$J=G91 X-30 Y-30 F500"}, "No-go zone “Clamp” (machine)"},
      {{"G0 X-20 Y-20", "G91", "G0 X-30 Y-30"}, "No-go zone “Clamp” (machine)"},
      {{"G0 X-30 Y-30"}, ""},
      // Homing leaves the tool somewhere the check cannot tell.
      {{"$H", "G0 X-10"}, "No-go zones cannot be checked"},
  };
  machine::MachineOptions options;
  options.zones = {clamp()};
  machine::Machine m(options);
  stand_homed(m);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines.back());
    const auto refusal = check_raw_lines_for_zones(m, c.lines);
    if (c.refusal.empty()) {
      EXPECT_FALSE(refusal) << *refusal;
    } else {
      ASSERT_TRUE(refusal);
      EXPECT_TRUE(refusal->starts_with(c.refusal)) << *refusal;
    }
  }
  // Nothing was stored: the next check starts from the tool again.
  EXPECT_FALSE(check_raw_lines_for_zones(m, std::vector<std::string>{"G0 X-30 Y-30"}));
}

TEST(RawLineCheck, WithNoZoneOnEveryLinePasses) {
  vemro::testing::LanguageScope french("fr");
  const std::vector<std::string> lines = {"$F=job.nc", "$N0=G0 X-50", "G0 X-50 Y-50"};
  machine::Machine none{machine::MachineOptions{}};
  stand_homed(none);
  EXPECT_FALSE(check_raw_lines_for_zones(none, lines));

  machine::MachineOptions options;
  options.zones = {clamp(false)};
  machine::Machine off(options);
  stand_homed(off);
  EXPECT_FALSE(check_raw_lines_for_zones(off, lines));
  // A project zone switched on refuses them, in the language of the moment.
  off.set_project_zones(std::vector<profiles::KeepOutZone>{clamp()}, true, 6);
  EXPECT_EQ(check_raw_lines_for_zones(off, lines),
            "Zones interdites non vérifiables : le contrôleur jouerait un fichier de sa carte, que Vemro ne peut pas "
            "relire. Envoyez le G-code depuis Vemro, ou coupez les zones.");
}

}  // namespace
}  // namespace vemro::station
