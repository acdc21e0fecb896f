// The no-go check of manual lines against the machine's keep-out zones.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "machine/job_harness.hpp"
#include "machine/machine.hpp"
#include "machine/machine_harness.hpp"

namespace vemro::machine {
namespace {

using namespace testing;

profiles::KeepOutZone clamp(bool enabled = true) {
  profiles::KeepOutZone zone;
  zone.name = "Clamp";
  zone.shape = profiles::ZoneShape{profiles::ZoneShape::Rect{20, -50, 3, 100}};
  zone.enabled = enabled;
  return zone;
}

// A homed machine standing at machine X0 Y0 Z-10, its work zero 20 mm
// below.
void home_and_stand(Machine& m) { home(m, "<Idle|MPos:0,0,-10|WCO:0,0,-20>\n"); }

// What a command does with a line: check it, then queue and send it.
bool accept(Machine& m, const std::string& line) {
  if (!m.check_line_for_zones(line)) return false;
  core_of(m).queue_line(line, LineKind::Command);
  core_of(m).pump();
  return true;
}

MachineOptions with_zones(std::vector<profiles::KeepOutZone> zones) {
  MachineOptions options;
  options.zones = std::move(zones);
  return options;
}

TEST(NoGoCheck, JogsAreCheckedAsMovesFromWhereTheToolIs) {
  FakeController c(with_zones({clamp()}));
  Machine& m = c.machine();
  home_and_stand(m);
  const auto into = m.check_line_for_zones("$J=G91 X20 F500");
  ASSERT_FALSE(into);
  EXPECT_TRUE(into.error().starts_with("No-go zone “Clamp” (machine)")) << into.error();
  EXPECT_FALSE(m.expected_position());

  ASSERT_TRUE(accept(m, "$j=g91 y10 f500"));
  EXPECT_EQ(m.expected_position(), (Axes{0, 10, -10}));
  // The next line starts where the accepted ones leave the tool.
  ASSERT_TRUE(accept(m, "$J=G91 Y10 F500"));
  EXPECT_EQ(m.expected_position(), (Axes{0, 20, -10}));
  // Homing passes unchecked and leaves the position unknown.
  ASSERT_TRUE(m.check_line_for_zones("$H"));
  EXPECT_FALSE(m.expected_position());
}

TEST(NoGoCheck, GCodeLinesCarryTheirModesToTheNextLine) {
  FakeController c(with_zones({clamp()}));
  Machine& m = c.machine();
  home_and_stand(m);
  m.feed_bytes("[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]\n", 2);
  ASSERT_TRUE(accept(m, "G91 G0 Y5"));
  ASSERT_TRUE(m.expected_modal());
  EXPECT_FALSE(m.expected_modal()->absolute);
  EXPECT_EQ(m.expected_position(), (Axes{0, 5, -10}));
  // Relative from there: X+20 crosses the clamp.
  EXPECT_FALSE(m.check_line_for_zones("X20"));
  const std::vector<std::string> lines = {"G0 X10", "G0 X10"};
  EXPECT_TRUE(m.lines_zone_refusal(lines));  // two steps of 10 reach the clamp
  const auto end = m.check_lines_for_zones({{"G0 X1", "G0 X1"}});
  ASSERT_TRUE(end);
  EXPECT_EQ(end->position, (Axes{2, 5, -10}));
}

TEST(NoGoCheck, CardFilesAndStartupLinesCannotBeChecked) {
  struct Case {
    bool enabled;
    bool passes;
  };
  for (const Case k : {Case{false, true}, Case{true, false}}) {
    FakeController c(with_zones({clamp(k.enabled)}));
    Machine& m = c.machine();
    home_and_stand(m);
    const auto file = m.check_line_for_zones("$F=/job.nc");
    const auto startup = m.check_line_for_zones(" $N0=G20 ");
    EXPECT_EQ(file.has_value(), k.passes);
    EXPECT_EQ(startup.has_value(), k.passes);
    if (!k.passes) {
      EXPECT_EQ(file.error(),
                "No-go zones cannot be checked: the controller would play a file from its card, which Vemro cannot "
                "read. Send the G-code from Vemro, or turn the zones off.");
      EXPECT_EQ(startup.error(),
                "No-go zones cannot be checked: “$N0=G20” changes the controller startup lines, run at every reset "
                "without any check by Vemro. Turn the zones off to do this.");
    }
  }
}

TEST(NoGoCheck, WithoutAnyZoneNothingIsCheckedOrStored) {
  FakeController c;
  Machine& m = c.machine();
  home_and_stand(m);
  EXPECT_TRUE(m.check_line_for_zones("G0 X1000"));
  EXPECT_FALSE(m.expected_position());
  const std::vector<std::string> lines = {"G0 X1000"};
  EXPECT_FALSE(m.lines_zone_refusal(lines));
}

// A project zone drawn with many points stops the tool where its outline
// stands, at every count a zone may have: a ring of radius 30 around work
// X100 Y100, a 3 mm tool and a 1 mm margin keep the tool's centre 2.5 mm off.
TEST(NoGoCheck, AProjectZoneOfManyPointsStopsTheToolAtItsEdge) {
  for (std::size_t count : {std::size_t{4}, std::size_t{200}, profiles::kMaxPolygonPoints}) {
    SCOPED_TRACE(count);
    FakeController c;
    Machine& m = c.machine();
    home_and_stand(m);
    // The work zero set where the tool stands, and read back.
    ASSERT_TRUE(m.set_work_zero({0.0, 0.0, 0.0, 0}));
    m.flush_output();
    m.feed_bytes("ok\n[G54:0.000,0.000,-10.000]\nok\n[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]\n", 5);
    m.feed_bytes("<Idle|MPos:0,0,-10|WCO:0,0,-10>\n", 300);
    profiles::KeepOutZone ring;
    ring.name = "Ring";
    std::vector<profiles::Point> points;
    for (std::size_t i = 0; i < count; ++i) {
      const double a = 2 * M_PI * static_cast<double>(i) / static_cast<double>(count);
      points.push_back({100 + 30 * std::cos(a), 100 + 30 * std::sin(a)});
    }
    ring.shape = profiles::ZoneShape{profiles::ZoneShape::Polygon{std::move(points)}};
    ASSERT_TRUE(m.set_project_zones(std::vector{ring}, true, 3));

    const auto centre = m.check_line_for_zones("G0 X100 Y100");
    ASSERT_FALSE(centre);
    EXPECT_TRUE(centre.error().starts_with("No-go zone “Ring”")) << centre.error();
    ASSERT_TRUE(accept(m, "G0 Y100"));
    ASSERT_TRUE(accept(m, "G0 X67.4"));
    EXPECT_FALSE(m.check_line_for_zones("G0 X67.6"));
    // Only the accepted lines went to the controller.
    EXPECT_EQ(m.flush_output(), "G0 Y100\nG0 X67.4\n");
  }
}

// A parked job goes back through its resume lines and its rest only when
// neither enters a zone; refused, in the words of a start's check.
TEST(NoGoCheck, AResumeIntoAZoneIsRefused) {
  FakeController c;
  Machine& m = c.machine();
  home_and_stand(m);
  ASSERT_TRUE(start_and_park(m, "G0 X1\nM0\nG0 X21\n", "<Idle|MPos:1,0,-10|WCO:0,0,-20>\n"));

  // A zone drawn while the job waits lies on the rest of its way.
  m.set_options(with_zones({clamp()}));
  const auto refused = resume_job(m);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, CommandError::PreflightBlocked);
  EXPECT_TRUE(refused.error().message.starts_with("No-go zone “Clamp” (machine): line 3")) << refused.error().message;
  EXPECT_TRUE(refused.error().text().starts_with("pre-send check: 1 blocking problem(s) — No-go zone “Clamp”"))
      << refused.error().text();
  EXPECT_TRUE(in_phase<phase::Paused>(m));

  m.set_options(with_zones({clamp(false)}));
  EXPECT_TRUE(resume_job(m));
}

}  // namespace
}  // namespace vemro::machine
