/*
 * Checks the record kept of a job that was cut short: its text, its reading back, and the resume
 * drawn from it. The record does not hold the G-code or the part already executed, so both are
 * handed to read beside the text. Reading also fills a summary, the same one conclude makes, with
 * the reason, the line count and the line to resume from. The last test covers line counting and
 * the file name given to a resumed job, which has a limit in bytes.
 */
#include "records/interrupted_job.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "support/language_scope.hpp"

namespace vemro::station {
namespace {

// The quotes in the file name make the writer escape, and total agrees with the three lines of
// G-code. Fields not set here, such as the journal place and the duration, show how a record looks
// without them.
InterruptedJob sample_job() {
  InterruptedJob job;
  job.heights = JobHeights{5, 0, 300};
  job.file = "piece \"1\".nc";
  job.gcode = "G21\nG0 X1\nG1 X2 F100\n";
  // The second tool has no cut time or length; the writer then leaves both keys out instead of
  // writing null.
  job.tools = {{1, "fraise 3 mm", 3.0, 600.0, 2500.5}, {2, "v", 0.5}};
  job.executed = "G21\n";
  job.total = 3;
  job.acked = 2;
  job.margin = 15;
  job.tool_changes = false;
  return job;
}

TEST(InterruptedJob, WritesOneCompactLineWithSortedKeys) {
  InterruptedJob job = sample_job();
  // A diameter that is not a number keeps its key and reads null, unlike a missing cut.
  job.tools[1].diameter = NAN;
  EXPECT_EQ(InterruptedJob::write(job, std::nullopt),
            R"({"acked":2,"file":"piece \"1\".nc","format":"vemro-job-interrompu",)"
            R"("heights":{"material_top":0.0,"plunge_feed":300.0,"safe_z":5.0},"margin":15,"optional_stops":true,)"
            R"("reason":null,"tool_changes":false,"tools":[{"cut_length":2500.5,"cut_time":600.0,"diameter":3.0,)"
            R"("name":"fraise 3 mm","number":1},{"diameter":null,"name":"v",)"
            R"("number":2}],"total":3})");
  // Missing heights still have their key, as null, and no tools give an empty list.
  job.heights.reset();
  job.tools.clear();
  EXPECT_EQ(InterruptedJob::write(job, "alarm 1: hard limit"),
            R"({"acked":2,"file":"piece \"1\".nc","format":"vemro-job-interrompu","heights":null,"margin":15,)"
            R"("optional_stops":true,"reason":"alarm 1: hard limit","tool_changes":false,"tools":[],"total":3})");
}

TEST(InterruptedJob, ReadsBackWhatItWrote) {
  vemro::testing::LanguageScope english("en");
  const InterruptedJob job = sample_job();
  const auto read = InterruptedJob::read(InterruptedJob::write(job, "STOP requested"), job.gcode, job.executed);
  ASSERT_TRUE(read);
  // The job as written has no summary, so the expected value goes through conclude with the same
  // reason before it can equal what read returns.
  InterruptedJob expected = InterruptedJob::conclude(job, "STOP requested");
  EXPECT_EQ(*read, expected);
  ASSERT_TRUE(read->summary);
  EXPECT_EQ(read->summary->line_count, 3u);
  EXPECT_EQ(read->summary->reason, "STOP requested");
}

// Where the job's start line is in the journal, and how long the job had
// run, come back with the record; without them the record is as before.
TEST(InterruptedJob, KeepsTheJobsPlaceInTheJournal) {
  InterruptedJob job = sample_job();
  job.tools.clear();
  // Written as a whole number under the key "job"; both new keys take their sorted places,
  // "duration_s" after "acked" and "job" after "heights".
  job.journal_job = 1717749999123;
  job.duration_s = 61.5;
  const std::string text = InterruptedJob::write(job, std::nullopt);
  EXPECT_EQ(text, R"({"acked":2,"duration_s":61.5,"file":"piece \"1\".nc","format":"vemro-job-interrompu",)"
                  R"("heights":{"material_top":0.0,"plunge_feed":300.0,"safe_z":5.0},"job":1717749999123,"margin":15,)"
                  R"("optional_stops":true,"reason":null,"tool_changes":false,"tools":[],"total":3})");
  const auto read = InterruptedJob::read(text, job.gcode, job.executed);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->journal_job, job.journal_job);
  EXPECT_EQ(read->duration_s, job.duration_s);
  // Negative, fractional or quoted values cost only these two fields; the record itself still
  // reads. It does so with empty G-code and a total of 3, so read does not hold the total against
  // the text.
  for (const std::string_view odd : {R"("job":-1,"duration_s":-1)", R"("job":1.5,"duration_s":"61")"}) {
    const auto other = InterruptedJob::read(
        R"({"format":"vemro-job-interrompu","file":"a.nc","total":3,"acked":1,)" + std::string(odd) + "}", "", {});
    ASSERT_TRUE(other) << odd;
    EXPECT_EQ(other->journal_job, std::nullopt) << odd;
    EXPECT_EQ(other->duration_s, std::nullopt) << odd;
  }
}

TEST(InterruptedJob, ReadsTolerantlyAndRefusesWhatIsNotARecord) {
  vemro::testing::LanguageScope english("en");
  // The defaults are what a record gets when a key is missing or unusable. In the fourth case a
  // margin of -1 gives 128, tool_changes of 1 gives true, and heights without plunge_feed give
  // none. Format, file, total and acked have no such fallback: without a usable value the record
  // is refused.
  struct Case {
    std::string_view record;
    bool reads;
    std::string_view reason = {};
    std::size_t tools = 0;
    std::uint32_t margin = 128;
    bool tool_changes = true;
    bool heights = false;
  };
  const Case kCases[] = {
      // Written while the job ran: the hub was stopped during it.
      {R"({"format":"vemro-job-interrompu","file":"a.nc","total":3,"acked":1,"reason":null})", true,
       "Vemro stopped during the job"},
      {R"({"format":"vemro-job-interrompu","file":"a.nc","total":3,"acked":1,"reason":"x","margin":16,)"
       R"("tool_changes":false,"heights":{"safe_z":5,"material_top":0,"plunge_feed":300}})",
       true, "x", 0, 16, false, true},
      // One tool that does not read empties the list, the rest reads.
      {R"({"format":"vemro-job-interrompu","file":"a.nc","total":3,"acked":1,)"
       R"("tools":[{"number":1,"name":"a","diameter":3},{"number":2,"name":"b","diameter":null}]})",
       true, "Vemro stopped during the job"},
      {R"({"format":"vemro-job-interrompu","file":"a.nc","total":3,"acked":1,)"
       R"("tools":[{"number":4294967295,"name":"a","diameter":3}],"margin":-1,"tool_changes":1,)"
       R"("heights":{"safe_z":5,"material_top":0}})",
       true, "Vemro stopped during the job", 1},
      {R"({"format":"vemro-job","file":"a.nc","total":3,"acked":1})", false},
      {R"({"format":"vemro-job-interrompu","total":3,"acked":1})", false},
      {R"({"format":"vemro-job-interrompu","file":"a.nc","total":-3,"acked":1})", false},
      {R"({"format":"vemro-job-interrompu","file":"a.nc","total":3,"acked":1.5})", false},
      {R"(["vemro-job-interrompu"])", false},
      {R"({"format":"vemro-job-interrompu","file":"a.nc","total":3,"acked":1)", false},
  };
  // A record written before the tools' cuts were kept reads with none; a
  // cut that is not a finite number of at least 0 reads as none.
  const auto cuts = InterruptedJob::read(R"({"format":"vemro-job-interrompu","file":"a.nc","total":3,"acked":1,)"
                                         R"("tools":[{"number":1,"name":"a","diameter":3},)"
                                         R"({"number":2,"name":"b","diameter":3,"cut_time":-5,"cut_length":"x"},)"
                                         R"({"number":3,"name":"c","diameter":3,"cut_time":90,"cut_length":400}]})",
                                         "G0 X1", std::nullopt);
  ASSERT_TRUE(cuts);
  // An unusable cut costs only the cut: tool 2 stays in the list with its diameter, unlike a tool
  // that does not read, which empties it.
  EXPECT_EQ(cuts->tools, (std::vector<ToolDiameter>{{1, "a", 3}, {2, "b", 3}, {3, "c", 3, 90, 400}}));

  for (const auto& c : kCases) {
    // The last line has no newline and still counts, hence the line count of 3 below.
    const auto job = InterruptedJob::read(c.record, "G0 X1\nG0 X2\nG0 X3", std::nullopt);
    ASSERT_EQ(job.has_value(), c.reads) << c.record;
    if (!job) continue;
    EXPECT_EQ(job->summary->reason, c.reason) << c.record;
    EXPECT_EQ(job->tools.size(), c.tools) << c.record;
    EXPECT_EQ(job->margin, c.margin) << c.record;
    EXPECT_EQ(job->tool_changes, c.tool_changes) << c.record;
    EXPECT_EQ(job->heights.has_value(), c.heights) << c.record;
    EXPECT_EQ(job->summary->line_count, 3u);
  }
  // The default reason is worded when the record is read, in the language then in force. Zero
  // lines and empty G-code still make a record.
  vemro::testing::LanguageScope french("fr");
  const auto job = InterruptedJob::read(R"({"format":"vemro-job-interrompu","file":"a","total":0,"acked":0})", "", {});
  ASSERT_TRUE(job);
  EXPECT_EQ(job->summary->reason, "Vemro s'est arrêté pendant le job");
}

TEST(InterruptedJob, SuggestsAResumeLineBehindTheAcknowledgedOne) {
  InterruptedJob job;
  std::string gcode;
  // Every line gives all three axes, so that resuming in the middle does not depend on a position
  // from far back.
  for (int i = 1; i <= 300; ++i) gcode += "G1 X" + std::to_string(i) + " Y0 Z0\n";
  job.gcode = gcode;
  job.acked = 200;
  job.margin = 15;
  EXPECT_EQ(InterruptedJob::conclude(job, "r").summary->suggested_line, 186u);
  EXPECT_FALSE(InterruptedJob::conclude(job, "r").summary->start_again);
  // Back at the start, where nothing gave the position before the first cut.
  job.acked = 10;
  // 10 - 15 + 1 would fall below the first line, so the suggestion stops at 1.
  EXPECT_EQ(InterruptedJob::conclude(job, "r").summary->suggested_line, 1u);
  EXPECT_TRUE(InterruptedJob::conclude(job, "r").summary->start_again);
  // A tool change that the controller makes itself is no stop: the job
  // must start again ahead of it.
  job.gcode = "T1 M6\nG0 Z5\nG0 X0 Y0\n" + gcode;
  job.tool_changes = false;
  EXPECT_TRUE(InterruptedJob::conclude(job, "r").summary->start_again);
  job.tool_changes = true;
  job.acked = 2;  // the change was reached
  EXPECT_EQ(InterruptedJob::conclude(job, "r").summary->suggested_line, 2u);
  EXPECT_FALSE(InterruptedJob::conclude(job, "r").summary->start_again);
}

TEST(InterruptedJob, CountsLinesAndNamesResumedFiles) {
  // A newline ends a line and does not open another, so "a" and "a\n" both count 1, while two bare
  // newlines count 2.
  EXPECT_EQ(count_lines(""), 0u);
  EXPECT_EQ(count_lines("a"), 1u);
  EXPECT_EQ(count_lines("a\n"), 1u);
  EXPECT_EQ(count_lines("a\nb"), 2u);
  EXPECT_EQ(count_lines("\n\n"), 2u);
  struct Case {
    std::string name;
    std::string resumed;
  };
  // A name at the bound of a job's name stays within it: the stem makes
  // room for the suffix, never cut inside a character, and an extension
  // too long to keep goes with the stem.
  const std::string stem(250, 'p');
  // Two bytes in UTF-8, which lets a cut fall in the middle of a character.
  const std::string e_acute = "\u00e9";
  // The extension takes 253 bytes with its dot; the 12 of "-reprise-120" would not fit beside it
  // in 255.
  const std::string extension = "p." + std::string(252, 'x');
  // Only a dot inside the last path part, and not at its start, begins an extension. For the long
  // names, 240 + 12 + 3 and 243 + 12 both make 255 bytes. After 239 letters the two-byte character
  // would end at 241, so it is dropped whole; after 238 it ends at 240 and stays.
  const Case kCases[] = {
      {"piece.nc", "piece-reprise-120.nc"},
      {"piece", "piece-reprise-120"},
      {".nc", ".nc-reprise-120"},
      {"jobs.old/piece", "jobs.old/piece-reprise-120"},
      {"a.b.nc", "a.b-reprise-120.nc"},
      {stem + ".nc", std::string(240, 'p') + "-reprise-120.nc"},
      {stem, std::string(243, 'p') + "-reprise-120"},
      {std::string(239, 'p') + e_acute + ".nc", std::string(239, 'p') + "-reprise-120.nc"},
      {std::string(238, 'p') + e_acute + ".nc", std::string(238, 'p') + e_acute + "-reprise-120.nc"},
      {extension, extension.substr(0, 243) + "-reprise-120"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(resume_file_name(c.name, 120), c.resumed) << c.name;
    // The largest 32-bit line number has ten digits and so gives the longest suffix, 19 bytes.
    EXPECT_LE(resume_file_name(c.name, 4294967295u).size(), kMaxJobNameBytes) << c.name;
  }
}

}  // namespace
}  // namespace vemro::station
