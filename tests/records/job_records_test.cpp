#include "records/job_records.hpp"

#include <gtest/gtest.h>

#include "support/language_scope.hpp"

namespace vemro::station {
namespace {

InterruptedJob job_of(std::string file) {
  InterruptedJob job;
  job.file = std::move(file);
  job.gcode = "G0 X1\nG0 X2\nG0 X3\n";
  job.total = 3;
  return job;
}

// The kinds of the queued operations: A WriteAll, R WriteRecord, X Remove.
std::string kinds(const std::vector<InterruptedFileOp>& ops) {
  std::string text;
  for (const auto& op : ops) text += "ARX"[op.index()];
  return text;
}

std::string record_of(const InterruptedFileOp& op) {
  if (const auto* all = std::get_if<file_op::WriteAll>(&op)) return all->record;
  return std::get<file_op::WriteRecord>(op).record;
}

TEST(JobRecords, ACompletedJobLeavesNoFiles) {
  JobRecords records;
  records.start(job_of("a.nc"), 0);
  records.update(true, {.acked = 3}, false, 100);
  records.update(false, {.acked = 3}, true, 200);
  EXPECT_EQ(kinds(records.take_file_ops()), "AX");
  EXPECT_FALSE(records.running());
  EXPECT_FALSE(records.interrupted());
}

TEST(JobRecords, TheCountIsRewrittenAtMostOnceASecondAndOnlyWhenItGrows) {
  JobRecords records;
  records.start(job_of("a.nc"), 10'000);
  struct Step {
    std::uint64_t at_ms;
    std::uint64_t acked;
    bool written;
  };
  constexpr Step kSteps[] = {
      {10'500, 1, false},                                                                                // too soon
      {10'999, 1, false}, {11'000, 1, true}, {11'500, 2, false}, {12'100, 2, true}, {13'500, 2, false},  // unchanged
      {9'000, 3, false},  // the clock went back: no time has passed
      {13'600, 1, true},  // the 3 seen before; a smaller count never lowers it
      {13'700, 3, false},
  };
  records.take_file_ops();
  for (const auto& step : kSteps) {
    records.update(true, {.acked = step.acked}, false, step.at_ms);
    const auto ops = records.take_file_ops();
    EXPECT_EQ(ops.size(), step.written ? 1u : 0u) << step.at_ms;
    if (!ops.empty()) {
      EXPECT_NE(record_of(ops[0]).find("\"reason\":null"), std::string::npos);
    }
  }
  EXPECT_EQ(records.running()->acked, 3u);
}

// The record tells the journal's start line of its job from the job's
// start on, and how long the job has run, kept current while the count
// stands still (a tool change, an M0, every line in the controller), so
// that a hub stopped at any moment of the job can end it in the journal
// when it starts again.
TEST(JobRecords, TheRecordTellsTheJobsStartLineAndHowLongItRan) {
  InterruptedJob job = job_of("a.nc");
  job.journal_job = 1717749999123;
  job.duration_s = 0;
  JobRecords records;
  records.start(std::move(job), 10'000);
  auto ops = records.take_file_ops();
  ASSERT_EQ(kinds(ops), "A");
  const auto at_start = InterruptedJob::read(record_of(ops[0]), "G0 X1\n", std::nullopt);
  ASSERT_TRUE(at_start);
  EXPECT_EQ(at_start->journal_job, 1717749999123u);
  EXPECT_EQ(at_start->duration_s, 0.0);

  struct Step {
    std::uint64_t at_ms;
    double elapsed_s;
    std::optional<double> written;  // the duration job.json is rewritten with
  };
  const Step kSteps[] = {
      {10'500, 0.5, std::nullopt},  // too soon after the start's write
      {11'000, 1.0, 1.0},          {11'900, 1.9, std::nullopt},
      {12'000, 2.0, 2.0},          {13'500, 2.0, std::nullopt},  // nothing changed
      {15'000, 5.0, 5.0},
  };
  for (const auto& step : kSteps) {
    records.update(true, {.acked = 0, .journal_job = 1717749999123, .elapsed_s = step.elapsed_s}, false, step.at_ms);
    ops = records.take_file_ops();
    ASSERT_EQ(kinds(ops), step.written ? "R" : "") << step.at_ms;
    if (!step.written) continue;
    const auto written = InterruptedJob::read(record_of(ops[0]), "G0 X1\n", std::nullopt);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->journal_job, 1717749999123u);
    EXPECT_EQ(written->duration_s, step.written) << step.at_ms;
    EXPECT_EQ(written->acked, 0u);
  }
  records.take_running_job();
  EXPECT_EQ(records.interrupted()->journal_job, 1717749999123u);
  EXPECT_EQ(records.interrupted()->duration_s, 5.0);
}

TEST(JobRecords, TheFirstReasonWinsAndAnEndWithoutOneIsUnknown) {
  vemro::testing::LanguageScope english("en");
  JobRecords records;
  records.record_reason("before the job");  // no job: dropped
  records.start(job_of("a.nc"), 0);
  records.record_reason("alarm 1: hard limit");
  records.take_running_job();  // the link closes after the alarm
  ASSERT_TRUE(records.interrupted());
  EXPECT_EQ(records.interrupted()->summary->reason, "alarm 1: hard limit");
  auto ops = records.take_file_ops();
  ASSERT_EQ(kinds(ops), "AR");
  EXPECT_NE(record_of(ops[1]).find(R"("reason":"alarm 1: hard limit")"), std::string::npos);

  records.start(job_of("b.nc"), 0);
  EXPECT_FALSE(records.interrupted());  // replaced by the new job's files
  records.update(false, {.acked = 1}, false, 10);
  EXPECT_EQ(records.interrupted()->summary->reason, "unknown cause");
  EXPECT_EQ(records.interrupted()->file, "b.nc");

  records.start(job_of("c.nc"), 0);
  records.take_running_job();
  EXPECT_EQ(records.interrupted()->summary->reason, "connection closed during the job");
  records.take_running_job();  // nothing runs any more
  EXPECT_EQ(records.interrupted()->file, "c.nc");
}

TEST(JobRecords, ForgettingRemovesTheFilesOnlyWhenNoJobRuns) {
  JobRecords records;
  EXPECT_FALSE(records.forget_interrupted());
  records.start(job_of("a.nc"), 0);
  records.update(false, {.acked = 0}, false, 1);
  records.take_file_ops();
  EXPECT_TRUE(records.forget_interrupted());
  EXPECT_EQ(kinds(records.take_file_ops()), "X");

  records.read_back(*InterruptedJob::read(InterruptedJob::write(job_of("old.nc"), "x"), "G0 X1\n", std::nullopt));
  ASSERT_TRUE(records.interrupted());
  records.start(job_of("new.nc"), 0);
  records.read_back(*InterruptedJob::read(InterruptedJob::write(job_of("old.nc"), "x"), "G0 X1\n", std::nullopt));
  records.take_file_ops();
  EXPECT_TRUE(records.forget_interrupted());
  EXPECT_EQ(kinds(records.take_file_ops()), "");  // the files are the running job's
  EXPECT_FALSE(InterruptedJob::read("not json", "", std::nullopt));
  EXPECT_FALSE(records.interrupted());
}

// The interrupted job forgotten while a start writes its files, the
// station let go: the files on the disk are that start's by then, so the
// forgetting removes nothing; if the start then does not happen there is no
// record left to put back, and the prepared files go.
TEST(JobRecords, ForgettingDuringAStartLeavesItsFilesAndARefusedStartRemovesThem) {
  for (const bool starts : {true, false}) {
    SCOPED_TRACE(starts ? "started" : "refused");
    JobRecords records;
    records.read_back(*InterruptedJob::read(InterruptedJob::write(job_of("a.nc"), "x"), "G0 X1\n", std::nullopt));
    records.prepare_start(job_of("b.nc"));
    EXPECT_EQ(kinds(records.take_file_ops()), "A");
    EXPECT_TRUE(records.forget_interrupted());
    EXPECT_EQ(kinds(records.take_file_ops()), "");
    if (starts) {
      records.start(job_of("b.nc"), 0);
      EXPECT_EQ(kinds(records.take_file_ops()), "R");
      EXPECT_EQ(records.running()->file, "b.nc");
    } else {
      records.abandon_start(true);
      EXPECT_EQ(kinds(records.take_file_ops()), "X");
    }
    EXPECT_FALSE(records.interrupted());
  }
}

// A job's files go on the disk before the job is handed to the link; the
// start then only completes the record. A start that the link refuses puts
// the interrupted job's files back, or removes the prepared ones.
TEST(JobRecords, AJobsFilesArePreparedBeforeItStartsAndPutBackWhenItDoesNot) {
  JobRecords records;
  records.read_back(*InterruptedJob::read(InterruptedJob::write(job_of("a.nc"), "STOP requested"), "G0 X1\n", std::nullopt));
  records.prepare_start(job_of("b.nc"));
  auto ops = records.take_file_ops();
  ASSERT_EQ(kinds(ops), "A");
  const auto& prepared = std::get<file_op::WriteAll>(ops[0]);
  EXPECT_EQ(prepared.gcode, job_of("b.nc").gcode);
  EXPECT_EQ(InterruptedJob::read(prepared.record, prepared.gcode, std::nullopt)->gcode_bytes, prepared.gcode.size());
  EXPECT_EQ(records.interrupted()->file, "a.nc") << "until the job starts";

  records.abandon_start(true);
  ops = records.take_file_ops();
  ASSERT_EQ(kinds(ops), "A");
  const auto& back = std::get<file_op::WriteAll>(ops[0]);
  EXPECT_EQ(back.gcode, "G0 X1\n");
  EXPECT_EQ(InterruptedJob::read(back.record, back.gcode, std::nullopt)->summary->reason, "STOP requested");

  records.prepare_start(job_of("b.nc"));
  records.take_file_ops();
  records.abandon_start(false);  // nothing went on the disk
  EXPECT_EQ(kinds(records.take_file_ops()), "");

  records.prepare_start(job_of("b.nc"));
  InterruptedJob started = job_of("b.nc");
  started.journal_job = 77;
  records.start(started, 0);
  ops = records.take_file_ops();
  EXPECT_EQ(kinds(ops), "AR");
  EXPECT_EQ(InterruptedJob::read(record_of(ops[1]), started.gcode, std::nullopt)->journal_job, 77u);
  EXPECT_FALSE(records.interrupted());
  records.abandon_start(true);  // started: nothing to undo
  EXPECT_EQ(kinds(records.take_file_ops()), "");

  // While a job runs its files are its own; without an interrupted job a
  // refused start leaves no files.
  records.prepare_start(job_of("c.nc"));
  EXPECT_EQ(kinds(records.take_file_ops()), "");
  records.update(false, {}, true, 10);
  records.take_file_ops();
  records.prepare_start(job_of("c.nc"));
  records.abandon_start(true);
  EXPECT_EQ(kinds(records.take_file_ops()), "AX");
}

}  // namespace
}  // namespace vemro::station
