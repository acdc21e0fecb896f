/*
 * Checks the exact JSON written for three answers: a preflight report, a run of trace segments and
 * the summary of a job's start. Each test fills plain structures, passes them to the writer and
 * compares the compact text, so key names, key order and number forms are pinned. The keep-out
 * test builds one report up in steps and reads the zone verdict again after each addition.
 */
#include "protocol/check_answers.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "checks/preflight_report.hpp"
#include "json/value.hpp"
#include "machine/job_control.hpp"

namespace vemro::vue {
namespace {

using preflight::PreflightReport;
using preflight::Severity;

TEST(PreflightReply, NoZoneAndNoFinding) {
  EXPECT_EQ(json::to_compact(preflight::write_reply(PreflightReport{})),
            R"({"findings":[],"ok":true,"tool_changes":0,)"
            R"("zones":{"active":0,"assumed_radius":null,"off":[],"problem":null,"verdict":"none"}})");
}

TEST(PreflightReply, FindingsAndTheKeepOutVerdict) {
  PreflightReport report;
  report.tool_changes = 2;
  report.push_unique(Severity::Warning, 12, "slow feed");
  report.push_unique(Severity::Blocking, std::nullopt, "beyond travel");
  report.keep_out.active = 2;
  report.keep_out.off = {"clamp"};
  report.keep_out.assumed_radius = 1.5;
  // Keys come out in alphabetical order, not in the order the report was filled. The blocking
  // finding makes ok false.
  EXPECT_EQ(json::to_compact(preflight::write_reply(report)),
            R"({"findings":[{"line":12,"message":"slow feed","severity":"warning"},)"
            R"({"line":null,"message":"beyond travel","severity":"blocking"}],"ok":false,"tool_changes":2,)"
            R"("zones":{"active":2,"assumed_radius":1.5,"off":["clamp"],"problem":null,"verdict":"clear"}})");

  report.keep_out.doubts.push_back({std::nullopt, "zero not set", keepout::DoubtKind::ZeroNotSet});
  EXPECT_EQ(json::to_compact(preflight::write_reply(report)["zones"]),
            R"({"active":2,"assumed_radius":1.5,"off":["clamp"],"problem":"zero not set","verdict":"unverifiable"})");
  // The doubt added above is still in the report: a violation outranks it for both problem and
  // verdict.
  keepout::KeepOutViolation violation;
  violation.message = "enters the vice";
  report.keep_out.violations.push_back(violation);
  EXPECT_EQ(json::to_compact(preflight::write_reply(report)["zones"]),
            R"({"active":2,"assumed_radius":1.5,"off":["clamp"],"problem":"enters the vice","verdict":"violation"})");
}

TEST(TraceJson, SegmentsFromTheAskedIndex) {
  // A segment is written as seven numbers: start, end and the last field. Starting at index 1
  // gives 14 of them, and the NAN becomes null because JSON has no such number.
  const TraceSegment segments[] = {{{0, 0, 0}, {1, 0, 0}, 0}, {{1, 0, 0}, {1, 2, NAN}, 1}, {{1, 2, 0}, {0, 0, 5}, 4}};
  EXPECT_EQ(json::to_compact(trace_json(0, segments, 1)),
            R"({"next":3,"segments":[1.0,0.0,0.0,1.0,2.0,null,1.0,1.0,2.0,0.0,0.0,0.0,5.0,4.0]})");
  EXPECT_EQ(json::to_compact(trace_json(0, segments, 7)), R"({"next":3,"segments":[]})");
  EXPECT_EQ(json::to_compact(trace_json(0, {}, 0)), R"({"next":0,"segments":[]})");
  // A long run kept only its latest segments (indices 10 to 12): an older
  // index starts at the oldest kept.
  EXPECT_EQ(trace_json(10, segments, 4)["segments"].size(), 21u);
  EXPECT_EQ(trace_json(10, segments, 12)["segments"].size(), 7u);
  // next is the first kept index plus the count, 10 + 3, whatever index was asked for.
  EXPECT_EQ(trace_json(10, segments, 4)["next"], 13);
}

TEST(JobStopsJson, LinesStopsAndWarnings) {
  machine::JobStartReport report;
  report.lines = 1200;
  report.stops = 2;
  // The line numbers are left out of the answer; only the texts are written.
  report.warnings = {{4, "no spindle speed"}, {std::nullopt, "tool 3 unknown"}};
  EXPECT_EQ(json::to_compact(job_stops_json(report)),
            R"({"lines":1200,"stops":2,"warnings":["no spindle speed","tool 3 unknown"]})");
}

}  // namespace
}  // namespace vemro::vue
