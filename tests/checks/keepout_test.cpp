/*
 * Runs small G-code jobs and jogs against rectangular no-go zones and compares the verdicts,
 * contact points and exact English and French messages with values worked out by hand. Most tests
 * start from one homed machine snapshot, change a few of its fields, and pass it with a job to the
 * dry run, whose report carries the keep-out verdict and the findings. The radius and jog tests
 * build the job check directly from the snapshot instead. The message language is shared state, so
 * the fixture sets English before each test, and tests that switch to French do so after their
 * English checks.
 */
#include "checks/keepout_check.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "checks/preflight.hpp"
#include "i18n/language.hpp"

namespace vemro::keepout {
namespace {

using machine::Axes;
using machine::MachineSnapshot;
using preflight::JobCheckRequest;
using preflight::PreflightReport;
using profiles::ZoneShape;
using Outcome = KeepOutVerdict::Outcome;

// Builds a zone from two corners, but the shape stores a corner and a size, so corners given in
// the wrong order yield a negative width or height. Nothing is corrected here: the tests of
// normalising rely on such raw zones and on zones of zero width. Without a top the zone has no
// fly-over height.
KeepOutZone rect_zone(std::string name, double x0, double y0, double x1, double y1, std::optional<double> top = {},
                      std::optional<double> top_reference = {}) {
  KeepOutZone zone;
  zone.name = std::move(name);
  zone.shape = ZoneShape{ZoneShape::Rect{x0, y0, x1 - x0, y1 - y0}};
  zone.top = top;
  // The machine Z of the work zero under which the top was measured. A top of 10 with a reference
  // of -50 lies at machine Z -40.
  zone.top_reference = top_reference;
  zone.margin = 1.0;
  return zone;
}

// A homed machine at machine zero, its G54 zero at machine (-150, -150, -50),
// the work zero set on every axis; M6 pauses the job.
MachineSnapshot homed_machine() {
  MachineSnapshot s;
  s.travel = Axes{300, 300, 100};
  s.space = machine::MachineSpace{{{-300, 0}, {-300, 0}, {-100, 0}}};
  s.machine_position = Axes{0, 0, 0};
  // Work coordinates are machine coordinates minus this offset, so the machine at (0, 0, 0) stands
  // at work (150, 150, 50). The jobs' first moves start from there.
  s.work_offsets[0] = Axes{-150, -150, -50};
  s.homed = true;
  s.homing_enabled = true;
  s.work_zero_set = {true, true, true};
  s.pause_at_tool_change = true;
  return s;
}

// The clamp lies at work X 50..70, Y -10..10 (machine -100..-80, -160..-140).
KeepOutZone clamp(std::optional<double> top = {}, std::optional<double> top_reference = {}) {
  // The lower X edge shows the conversion used by the expected contact points: -100 - (-150) =
  // work X 50.
  return rect_zone("Clamp", -100, -160, -80, -140, top, top_reference);
}

// Shared set-up for the tests: a fixed message language, a dry run with a known tool, and a filter
// for the blocking findings.
class KeepOutTest : public ::testing::Test {
 protected:
  void SetUp() override { i18n::set_language("en"); }
  // Puts French back after each test, so that the English set for these message checks does not
  // stay on for whatever runs next in the process.
  void TearDown() override { i18n::set_language("fr"); }

  // A job with a 6 mm tool (radius 3 with the 1 mm margin: clearance 4).
  static PreflightReport run(const std::string& job, MachineSnapshot s, JobCheckRequest request = {}) {
    // Fills in a 6 mm tool only when the request lists none, so a test can pass its own zones and
    // still get radius 3. Tests about an unknown tool must call dry_run directly, since this
    // default would hide the assumed radius.
    if (request.tools.empty()) request.tools = {{1, 6.0}};
    return preflight::dry_run(job, s, request);
  }
  // Collects the messages of blocking findings in report order. Comparing the whole vector with
  // one message also proves that no other check blocked the job.
  static std::vector<std::string> blocking(const PreflightReport& report) {
    std::vector<std::string> out;
    for (const auto& f : report.findings) {
      if (f.is_blocking()) out.push_back(f.message);
    }
    return out;
  }
};

TEST_F(KeepOutTest, ViolationTextsInBothLanguages) {
  MachineSnapshot s = homed_machine();
  s.machine_zones = {clamp()};
  const std::string job = "G0 Z5\nG0 X0 Y0\n(Operation 2 - Pocket)\nG0 X100\nG0 Y5\nG0 X0\n";
  const auto report = run(job, s);
  EXPECT_EQ(report.keep_out.outcome(), Outcome::Violation);
  ASSERT_EQ(report.keep_out.violations.size(), 1u);  // two moves through the zone: one message
  const auto& v = report.keep_out.violations[0];
  EXPECT_EQ(v.line, 4u);
  EXPECT_EQ(v.label, "Clamp");
  // The operation comes from the last comment before the move, without the part after the dash.
  EXPECT_EQ(v.operation, "Operation 2");
  EXPECT_TRUE(v.point_in_work);
  // The tool centre touches the grown zone at 50 - (3 + 1) = 46 in work X, which is 46 - 150 =
  // -104 in machine X.
  EXPECT_NEAR(v.work_point[0], 46.0, 1e-5);
  EXPECT_NEAR(v.machine_point[0], -104.0, 1e-5);
  EXPECT_EQ(v.message,
            "No-go zone “Clamp” (machine): line 4 (Operation 2), G0 enters the zone at X46 Y0 Z5 (tool radius 3 mm + "
            "margin 1 mm); it has no fly-over height. To fix: go around it, move the part or the zone, give it a "
            "height, or turn it off if it is no longer there.");
  EXPECT_EQ(report.keep_out.problem(), v.message);
  ASSERT_EQ(blocking(report), std::vector<std::string>{v.message});
  EXPECT_EQ(report.findings.back().line, 4u);

  // Lines the hub makes itself carry no line number.
  MachineSnapshot manual = s;
  // A manual move starts where the machine stands, so the position is set at work Z 5, beside the
  // clamp, and a single X move is enough to meet it.
  manual.manual = true;
  manual.machine_position = Axes{-150, -150, -45};  // work (0, 0, 5)
  const auto go_to = run("G0 X100\n", manual);
  ASSERT_EQ(go_to.keep_out.violations.size(), 1u);
  EXPECT_EQ(go_to.keep_out.violations[0].line, std::nullopt);
  EXPECT_TRUE(go_to.keep_out.violations[0].message.starts_with("No-go zone “Clamp” (machine): manual move, G0 enters"));

  // The same job and snapshot are run again: messages are written in the language in force when
  // the check runs, not when the report is read.
  i18n::set_language("fr");
  EXPECT_EQ(run(job, s).keep_out.violations.at(0).message,
            "Zone interdite « Clamp » (machine) : ligne 4 (Operation 2), G0 entre dans la zone en X46 Y0 Z5 (rayon "
            "d'outil 3 mm + marge 1 mm) ; elle n'a pas de hauteur de survol. Corrigez : contournez-la, déplacez la "
            "pièce ou la zone, donnez-lui une hauteur, ou coupez-la si elle n'existe plus.");
}

// A zone with a top may be flown over only if the top can be placed for the current Z zero and the
// tool tip passes above it by the margin. A top that cannot be placed gives a doubt, not a
// violation.
TEST_F(KeepOutTest, ZoneTopsAndTheirHeights) {
  MachineSnapshot s = homed_machine();
  // A top of 10 mm taken under this work Z zero (machine Z -50): fly over above work Z 11.
  s.machine_zones = {clamp(10.0, -50.0)};
  const auto low = run("G0 Z5\nG0 X0 Y0\nG0 X100\n", s);
  ASSERT_EQ(low.keep_out.violations.size(), 1u);
  EXPECT_EQ(low.keep_out.violations[0].message,
            "No-go zone “Clamp” (machine): line 3, G0 passes at X46 Y0 Z5, below its fly-over height (Z 10 mm + 1 mm "
            "margin). To fix: pass above Z 11 mm, move the part or the zone, or turn the zone off if it is no longer "
            "there.");
  // Z12 is above 10 + 1 = 11, so the same path over the clamp is clear.
  EXPECT_EQ(run("G0 Z12\nG0 X0 Y0\nG0 X100\n", s).keep_out.outcome(), Outcome::Clear);

  // Taken under another Z zero: the top cannot be placed, no flying over.
  s.machine_zones = {clamp(10.0, -40.0)};
  const auto unplaced = run("G0 Z12\nG0 X0 Y0\nG0 X100\nG0 X0\n", s);
  EXPECT_EQ(unplaced.keep_out.outcome(), Outcome::Unverifiable);
  ASSERT_EQ(unplaced.keep_out.doubts.size(), 1u);
  EXPECT_EQ(unplaced.keep_out.doubts[0].kind, DoubtKind::HeightUnconfirmed);
  EXPECT_EQ(unplaced.keep_out.doubts[0].message,
            "Zone “Clamp” (machine) cannot be checked: line 3, G0 passes at X46 Y0 Z12, and its height of 10 mm is not "
            "confirmed for the current Z zero. No flying over is allowed: confirm the height in the zone, go around "
            "it, or turn it off.");
  // Confirmed for the lines that bring a paused job back.
  s.tops_confirmed = true;
  EXPECT_EQ(run("G0 Z12\nG0 X0 Y0\nG0 X100\n", s).keep_out.outcome(), Outcome::Clear);
}

TEST_F(KeepOutTest, TipHeightAfterAToolChange) {
  MachineSnapshot s = homed_machine();
  s.machine_zones = {clamp(10.0, -50.0)};
  // By the G54 offset, machine Z -5 would read as work Z 45, far above the limit of 11. It is
  // still a doubt, because after M6 the new tool may have another length and G53 says nothing
  // about where its tip is.
  const auto report = run("G0 Z30\nG0 X0 Y0\nM6\nG53 G0 Z-5\nG0 X100\n", s);
  ASSERT_EQ(report.keep_out.doubts.size(), 1u);
  EXPECT_EQ(report.keep_out.doubts[0].kind, DoubtKind::TipUnknown);
  EXPECT_EQ(report.keep_out.doubts[0].message,
            "Zone “Clamp” (machine) cannot be checked: line 5, G0 passes over it and the height of the tool tip is "
            "unknown (G53 after a tool change, or unknown Z). Go through a work Z, go around the zone, or turn it "
            "off.");
  EXPECT_TRUE(report.keep_out.violations.empty());
  // An absolute work Z makes the tip height known again.
  EXPECT_EQ(run("G0 Z30\nG0 X0 Y0\nM6\nG53 G0 Z-5\nG0 Z30\nG0 X100\n", s).keep_out.outcome(), Outcome::Clear);
}

// Some doubts concern a whole group of zones, because the group cannot be placed at all. These are
// raised once, without a line number, and only when the job makes a move that could go towards a
// zone.
TEST_F(KeepOutTest, ZoneLevelDoubts) {
  struct Case {
    std::string name;
    // Applied to a homed machine that already holds the clamp, so the project zone cases clear the
    // machine zones first; otherwise a machine zone could add a doubt or a violation of its own.
    std::function<void(MachineSnapshot&)> setup;
    DoubtKind kind;
    std::string text;
  };
  // Project zones are drawn in work coordinates. With the G54 zero at machine (-150, -150), this
  // rectangle covers the same place as the clamp.
  const KeepOutZone fixture = rect_zone("Fixture", 50, -10, 70, 10);
  const Case cases[] = {
      {"machine zones, no homing",
       [](MachineSnapshot& s) {
         s.homed = false;
         s.homing_enabled = false;
         // This flag selects the message about $22=0. The next case leaves it unset with
         // homing_enabled equally false, and gets the general message that asks for homing.
         s.homing_off = true;
       },
       DoubtKind::MachineNotHomed,
       "Machine zones cannot be checked (Clamp): this machine has no homing ($22=0), so its machine coordinates "
       "are not fixed. Make them project zones, or turn them off."},
      // $22 unread: a Duet board, which does not report it, just restarted.
      {"machine zones, not homed, $22 unread",
       [](MachineSnapshot& s) {
         s.homed = false;
         s.homing_enabled = false;
       },
       DoubtKind::MachineNotHomed,
       "Machine zones cannot be checked (Clamp): no homing, the machine coordinates cannot be trusted. Home the "
       "machine, or turn these zones off."},
      {"machine zones, not homed", [](MachineSnapshot& s) { s.homed = false; }, DoubtKind::MachineNotHomed,
       "Machine zones cannot be checked (Clamp): no homing, the machine coordinates cannot be trusted. Home the "
       "machine, or turn these zones off."},
      {"project zones, position lost",
       [&](MachineSnapshot& s) {
         s.machine_zones.clear();
         s.project_zones = {fixture};
         s.homed = false;
       },
       DoubtKind::ProjectNotHomed,
       "Project zones cannot be checked (Fixture): position lost, the work zero cannot be located until the machine "
       "is homed again."},
      {"project zones, offsets disagree",
       [&](MachineSnapshot& s) {
         s.machine_zones.clear();
         s.project_zones = {fixture};
         // The reported X offset differs from the stored one by 0.02 mm, which is enough for the
         // check to refuse both. The last part of this test accepts a difference of 0.005 mm.
         s.reported_work_offset = Axes{-149.98, -150, -50};
       },
       DoubtKind::OffsetUntrusted,
       "Project zones cannot be checked (Fixture): the work offset cannot be read. Wait for the machine to answer, "
       "or set the work zero again."},
      {"project zones, zero never set",
       [&](MachineSnapshot& s) {
         s.machine_zones.clear();
         s.project_zones = {fixture};
         // Without homing, a machine that is not homed has not lost its position, so the doubt is
         // about the work zero that was never set and not about homing, unlike the position-lost
         // case.
         s.homing_enabled = false;
         s.homed = false;
         s.work_zero_set = {false, false, false};
       },
       DoubtKind::ZeroNotSet,
       "Project zones cannot be checked (Fixture): the work zero (X, Y, Z) has not been set. Set the zero on the "
       "stock, or turn these zones off."},
  };
  for (const auto& c : cases) {
    MachineSnapshot s = homed_machine();
    s.machine_zones = {clamp()};
    c.setup(s);
    // A pure Z rise moves towards no zone: nothing is raised.
    s.machine_position = Axes{-150, -150, -60};
    EXPECT_EQ(run("G0 Z10\n", s).keep_out.outcome(), Outcome::Clear) << c.name;
    // Two sideways moves follow the rise; a single doubt for the pair shows that the group is
    // reported once and not for each move.
    const auto report = run("G0 Z10\nG0 X5\nG0 X6\n", s);
    ASSERT_EQ(report.keep_out.doubts.size(), 1u) << c.name;
    EXPECT_EQ(report.keep_out.doubts[0].kind, c.kind) << c.name;
    EXPECT_EQ(report.keep_out.doubts[0].line, std::nullopt) << c.name;
    EXPECT_EQ(report.keep_out.doubts[0].message, c.text) << c.name;
    EXPECT_EQ(blocking(report), std::vector<std::string>{c.text}) << c.name;
  }

  // Both zones placed: the project zone moves with the work zero.
  MachineSnapshot s = homed_machine();
  s.project_zones = {fixture};
  // A difference of 0.005 mm from the stored offset counts as agreement, so the fixture is placed
  // and its contact falls at the same machine X as the clamp's.
  s.reported_work_offset = Axes{-149.995, -150, -50};
  const auto placed = run("G0 Z5\nG0 X0 Y0\nG0 X100\n", s);
  ASSERT_EQ(placed.keep_out.violations.size(), 1u);
  EXPECT_EQ(placed.keep_out.violations[0].zone_kind, ZoneKind::Project);
  EXPECT_NEAR(placed.keep_out.violations[0].machine_point[0], -104.0, 1e-5);
}

// A job brings its project zones as the client drew them: the check takes
// them normalised, so that a negative margin cannot shrink the clearance
// below the tool's radius, and a zone without an area is left out.
TEST_F(KeepOutTest, AJobsProjectZonesAreCheckedNormalised) {
  KeepOutZone fixture = rect_zone("Fixture", 50, -10, 70, 10);
  // Taken as it is, this margin would make the clearance 3 - 10 = -7 mm. Normalising raises it to
  // 0, which the message shows, and leaves the tool's radius in full.
  fixture.margin = -10;
  KeepOutZone flat = rect_zone("Flat", 20, -5, 20, 5);
  JobCheckRequest request;
  request.project_zones = {fixture, flat};
  const auto report = run("G0 Z5\nG0 X0 Y0\nG0 X100\n", homed_machine(), request);
  // Only the fixture counts as active: the flat zone has zero width and is dropped before the
  // check.
  EXPECT_EQ(report.keep_out.active, 1u);
  ASSERT_EQ(report.keep_out.violations.size(), 1u);
  EXPECT_EQ(report.keep_out.violations[0].label, "Fixture");
  EXPECT_NE(report.keep_out.violations[0].message.find("(tool radius 3 mm + margin 0 mm)"), std::string::npos)
      << report.keep_out.violations[0].message;
}

TEST_F(KeepOutTest, LinesTheCheckCannotFollow) {
  MachineSnapshot s = homed_machine();
  s.machine_zones = {clamp()};
  // A work offset set where the position is unknown.
  s.machine_position.reset();
  const auto g10 = run("G10 L20 P1 X0\n", s);
  ASSERT_EQ(g10.keep_out.doubts.size(), 1u);
  EXPECT_EQ(g10.keep_out.doubts[0].kind, DoubtKind::NotUnderstood);
  EXPECT_EQ(g10.keep_out.doubts[0].message,
            "No-go zones cannot be checked: line 1, “G10 L20 P1 X0” is not understood by Vemro (macro, variable, "
            "subprogram, unknown code). Rewrite it, or turn the zones off.");

  // Homing moves along an unknown path; later moves cannot be placed.
  const auto homing = run("$H\nG0 X10\n", s);
  ASSERT_EQ(homing.keep_out.doubts.size(), 2u);
  EXPECT_EQ(homing.keep_out.doubts[0].message,
            "No-go zones cannot be checked: line 1, $H moves the machine along a path Vemro does not know. Replace it "
            "with explicit moves, or turn the zones off.");
  EXPECT_EQ(homing.keep_out.doubts[1].message,
            "No-go zones cannot be checked: line 2, the tool position is unknown since line 1 ($H). Put explicit moves "
            "back, or turn the zones off.");
  // These two commands only ask the controller for its state and settings. They move nothing, so
  // they raise no doubt even though the position is unknown here.
  EXPECT_EQ(run("$G\n$#\n", s).keep_out.outcome(), Outcome::Clear);

  // A subprogram call, then another refused line: one doubt.
  s = homed_machine();
  s.machine_zones = {clamp()};
  const auto call = run("M98 P100\nG0 A5\n", s);
  // After the call nothing further can be followed, so the second line, which would be refused
  // too, adds nothing.
  ASSERT_EQ(call.keep_out.doubts.size(), 1u);
  EXPECT_EQ(call.keep_out.doubts[0].line, 1u);
  EXPECT_EQ(call.keep_out.doubts[0].kind, DoubtKind::NotUnderstood);

  // With the unknown position from the start.
  s.machine_position.reset();
  const auto unknown = run("G0 X10\n", s);
  ASSERT_EQ(unknown.keep_out.doubts.size(), 1u);
  EXPECT_EQ(unknown.keep_out.doubts[0].message,
            "No-go zones cannot be checked: line 1, the tool position is unknown. Wait for the machine to answer, set "
            "the work zero, or turn the zones off.");
}

// Arcs are checked with 0.05 mm more clearance than straight moves, to cover the gap between the
// curve and the chords that stand for it.
TEST_F(KeepOutTest, ArcsGetTheChordTolerance) {
  MachineSnapshot s = homed_machine();
  s.work_offsets[0] = Axes{0, 0, 0};
  s.machine_position = Axes{0, 0, -1};
  // 4.03 mm from the rectangle: beyond margin + radius (4), within 4.05.
  s.machine_zones = {rect_zone("Jaw", -20, 5, -10, 15)};
  // The centre is (-30 + 15, -14.03) and the radius 15, so the arc ends at its highest point, Y
  // 0.97, which is 5 - 0.97 = 4.03 mm from the jaw. It comes within 4.05 mm only near its end, at
  // about X-15.8, so the test fixes just the start of the printed coordinate.
  const auto arc = run("G0 Z5\nG0 X-30 Y-14.03\nG2 X-15 Y0.97 I15 J0 F100\n", s);
  EXPECT_EQ(arc.keep_out.outcome(), Outcome::Violation);
  EXPECT_TRUE(arc.keep_out.violations.at(0).message.starts_with(
      "No-go zone “Jaw” (machine): line 3, G2 enters the zone at X-1"));
  // The straight move ends at the same point with the same gap of 4.03 mm, but a line needs no
  // tolerance: 4.03 is more than 4, so it is clear.
  const auto straight = run("G0 Z5\nG0 X-30 Y0.97\nG1 X-15 F100\n", s);
  EXPECT_EQ(straight.keep_out.outcome(), Outcome::Clear);
}

TEST_F(KeepOutTest, ZonesThatAreOffAndAssumedRadius) {
  MachineSnapshot s = homed_machine();
  KeepOutZone off = rect_zone("", -100, -160, -80, -140);
  off.enabled = false;
  s.machine_zones = {off, rect_zone("", 100, 100, 101, 101)};
  s.machine_zones[1].enabled = false;
  const auto report = run("G0 Z5\nG0 X0 Y0\nG0 X100\n", s);
  EXPECT_EQ(report.keep_out.outcome(), Outcome::None);
  EXPECT_EQ(report.keep_out.active, 0u);
  // Unnamed zones are numbered from 1 by their place in the full list, whether on or off, so a
  // label stays the same when another zone is turned on.
  EXPECT_EQ(report.keep_out.off, (std::vector<std::string>{"machine zone 1", "machine zone 2"}));
  ASSERT_EQ(report.findings.size(), 2u);
  EXPECT_EQ(report.findings[0].message, "No-go zone “machine zone 1” is off: it is not checked.");
  EXPECT_TRUE(report.findings[0].is_warning());

  // Unknown tools: a job assumes a 6 mm radius and says so once.
  s.machine_zones[1].enabled = true;
  s.machine_zones[1].name = "Far";
  // Calls dry_run directly, so no tool is known. The two findings are the assumed radius, once for
  // several moves, and the zone still off; the zone that is on lies far from the path.
  const auto assumed = preflight::dry_run("G0 Z5\nG0 X0 Y0\nG0 X10\nG0 X20\n", s, {});
  EXPECT_EQ(assumed.keep_out.assumed_radius, 6.0);
  EXPECT_EQ(assumed.keep_out.off, std::vector<std::string>{"machine zone 1"});
  ASSERT_EQ(assumed.findings.size(), 2u);
  EXPECT_EQ(assumed.findings[0].message,
            "No-go zones: unknown tool, radius assumed to be 6 mm. A wider tool is not covered: increase the margin "
            "of the zones.");
  EXPECT_EQ(assumed.findings[0].line, std::nullopt);
  // A manual move reports no assumed radius, although the tool is just as unknown.
  s.manual = true;
  EXPECT_EQ(preflight::dry_run("G0 X10\n", s, {}).keep_out.assumed_radius, std::nullopt);
}

// Shows which source gives the radius. A job without tool data assumes 6 mm and ignores the
// project's tool diameter, a manual move takes half of that diameter, and a diameter in the
// request comes before both.
TEST_F(KeepOutTest, ToolRadiusChoices) {
  MachineSnapshot s = homed_machine();
  s.project_zones = {rect_zone("", 0, 0, 1, 1)};
  s.project_zones_enabled = true;
  s.project_tool_diameter = 4.0;
  auto job = check_job_from_modal(s, {});
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->default_radius, 6.0);
  EXPECT_TRUE(job->default_assumed);
  EXPECT_EQ(job->zones.at(0).label, "project zone 1");
  s.manual = true;
  auto manual = check_job_from_modal(s, {});
  EXPECT_EQ(manual->default_radius, 2.0);
  EXPECT_FALSE(manual->default_assumed);

  JobCheckRequest request;
  request.zone_tool_diameter = 3.0;
  request.tools = {{7, 8.0}, {7, 10.0}, {2, -1.0}};
  auto tools = check_job_from_modal(s, request);
  // Half of the request's 3 mm. The snapshot is still manual with a project diameter of 4, which
  // would have given 2.
  EXPECT_EQ(tools->default_radius, 1.5);
  EXPECT_EQ(tools->current_diameter, 10.0);  // a number listed twice keeps the larger
  EXPECT_EQ(tools->largest_diameter, 10.0);
  // With no zones in the snapshot there is nothing to check, so no check is built.
  EXPECT_FALSE(check_job_from_modal(MachineSnapshot{}, {}).has_value());
}

// A jog gives back the distance it may travel, or a message when it must not start. The arguments
// after the position are the axis (0 for X, 2 for Z), the direction and the distance asked for;
// positions are machine coordinates.
TEST_F(KeepOutTest, JogsStopShortOfZones) {
  MachineSnapshot s = homed_machine();
  s.manual = true;  // radius 6, not assumed
  KeepOutZone jaw = rect_zone("Jaw", 10, -10, 30, 10);
  jaw.margin = 0;
  s.machine_zones = {jaw};
  auto check = *check_job_from_modal(s, {});
  const auto at = [](double x) { return std::optional<Axes>(Axes{x, 0, -40}); };
  // With radius 6 and no margin, contact is at X 10 - 6 = 4, which is 10 mm from -6. The jog is
  // cut to end 0.02 mm before it.
  EXPECT_DOUBLE_EQ(check_jog(check, at(-6), 0, true, 20).value(), 9.98);  // contact 10 mm ahead
  EXPECT_EQ(check_jog(check, at(-6), 0, false, 20).value(), 20);
  EXPECT_EQ(check_jog(check, at(3.97), 2, true, 20).value(), 20);  // up is never checked
  // At 3.97 only 0.03 mm is left before contact, so the jog is refused instead of being cut to a
  // tiny move.
  EXPECT_EQ(check_jog(check, at(3.97), 0, true, 20).error(),
            "No-go zone “Jaw” (machine): move stopped before the zone, which has no fly-over height. Move away, or "
            "turn the zone off.");
  EXPECT_EQ(check_jog(check, std::nullopt, 1, true, 5).error(),
            "No-go zones cannot be checked: the tool position is unknown. Wait for the machine to be idle, or turn "
            "the zones off.");

  jaw.top = 20;
  // Puts the top at machine Z -50 + 20 = -30. The positions used so far are at Z -40, below it, so
  // the jog is still refused, now with the message that gives the height.
  jaw.top_reference = -50;
  s.machine_zones = {jaw};
  check = *check_job_from_modal(s, {});
  EXPECT_EQ(check_jog(check, at(3.97), 0, true, 20).error(),
            "No-go zone “Jaw” (machine): move stopped before the zone, below its fly-over height (Z 20 mm). Raise Z, "
            "move away, or turn the zone off.");
  EXPECT_EQ(check_jog(check, Axes{3.97, 0, -29}, 0, true, 20).value(), 20);  // above the top (machine Z -30)

  i18n::set_language("fr");
  s.homed = false;
  check = *check_job_from_modal(s, {});
  // Once the machine zones cannot be placed, a sideways jog is refused in either direction, even
  // the one that was free before. Only raising Z stays possible, which the last line checks.
  EXPECT_EQ(check_jog(check, at(-6), 1, false, 5).error(),
            "Zones de machine non vérifiables (Jaw) : pas de prise d'origine, le repère machine n'est pas fiable. "
            "Faites la prise d'origine, ou coupez ces zones.");
  EXPECT_EQ(check_jog(check, at(-6), 2, true, 5).value(), 5);
}

// Covers the helpers behind the checks: moving a shape, normalising zones, replacing values that
// are not finite, and naming a line in messages.
TEST_F(KeepOutTest, SmallPieces) {
  const ZoneShape moved = translated(ZoneShape{ZoneShape::Polygon{{{0, 0}, {1, 0}, {0, 1}}}}, 2, 3);
  EXPECT_EQ(moved.as<ZoneShape::Polygon>()->points[2], (profiles::Point{2, 4}));
  EXPECT_EQ(translated(ZoneShape{ZoneShape::Circle{1, 1, 5}}, -1, 1).as<ZoneShape::Circle>()->x, 0.0);

  KeepOutZone bad = rect_zone("bad", 0, 0, 0, 5);
  // The first zone has no width and is dropped. The second was given with its corners swapped, so
  // its size is negative; it is kept after normalising, and its name loses the blanks around it.
  const auto valid = validate_zones(std::vector<KeepOutZone>{bad, rect_zone(" ok ", 5, 5, 0, 0)});
  ASSERT_EQ(valid.size(), 1u);
  EXPECT_EQ(valid[0].name, "ok");

  const double nan = std::nan("");
  EXPECT_EQ(finite_or_zero(Axes{nan, 1, -std::numeric_limits<double>::infinity()}), (Axes{0, 1, 0}));

  i18n::set_language("fr");
  KeepOutJobCheck check;
  EXPECT_EQ(check.line_label(3), "ligne 3");
  EXPECT_EQ(check.line_label(std::nullopt), "programme");
  check.operation = "Contour";
  EXPECT_EQ(check.line_label(3), "ligne 3 (Contour)");
  // A manual move takes precedence over both the line number and the operation, since the hub
  // writes those lines itself and their numbers would mean nothing to the user.
  check.manual = true;
  EXPECT_EQ(check.line_label(3), "déplacement manuel");
  EXPECT_EQ(zone_kind_word(ZoneKind::Project), "projet");
}

}  // namespace
}  // namespace vemro::keepout
