#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "records/interrupted_job.hpp"

// The interrupted-job record of one machine through a job's life: the
// record of the running job, the first reason it was stopped for, the
// record of the last interrupted job, and the file operations that mirror
// them on disk. The station owns one under the link's station mutex; the
// link carries the file operations out.
namespace vemro::station {

// What the files of the interrupted job must become, in the order queued.
namespace file_op {
// The whole set: the G-code files, then the record.
struct WriteAll {
  std::string record;
  base::SharedText gcode;
  std::optional<std::string> executed;
  bool operator==(const WriteAll&) const = default;
};
// Only the record; the G-code files stay.
struct WriteRecord {
  std::string record;
  bool operator==(const WriteRecord&) const = default;
};
// No record any more: all three files go.
struct Remove {
  bool operator==(const Remove&) const = default;
};
}  // namespace file_op

using InterruptedFileOp = std::variant<file_op::WriteAll, file_op::WriteRecord, file_op::Remove>;

// What one update of the machine's state shows of the running job.
struct JobProgress {
  std::uint64_t acked = 0;                                  // lines the controller acknowledged
  std::optional<std::uint64_t> journal_job = std::nullopt;  // its start line's identifier in the journal
  double elapsed_s = 0;                                     // how long it has run
};

class JobRecords {
 public:
  // job.json is rewritten at most this often while the job runs.
  static constexpr std::uint64_t kRewriteEveryMs = 1000;

  // A real job (not a frame, not a dry run) is about to be handed to the
  // link: its files replace the interrupted record's before its first line
  // can go, the old job.json gone first, so that a hub stopped at any
  // moment of the start finds this job's record or none, never the one
  // before. The job's place in the journal is chosen beforehand for the
  // same reason. Nothing is prepared while a job runs (its files are its).
  void prepare_start(InterruptedJob job);

  // The prepared job does not start. When its files went on the disk (the
  // link refused it), the interrupted record's files, if any, are put
  // back, and without one the prepared files go; when they did not, the
  // disk is left as it is.
  void abandon_start(bool files_written);

  // A real job (not a frame, not a dry run) was accepted by the link: it
  // becomes the running record (acked 0, written now, with its place in the
  // journal when the job has one, so that a hub stopped at once still ends
  // it there); any reason and interrupted record are dropped, and its files
  // replace theirs, or complete those prepared.
  void start(InterruptedJob job, std::uint64_t now_ms);

  // One update of the machine's state: whether it shows a running job, how
  // far the job is, and whether a job-end event of this update said that
  // the job completed. While the job runs, the count and how long the job
  // has run are written once a second whenever either changed, with the
  // job's place in the journal; at the first update without a running job
  // the record is removed (completed) or kept as interrupted with the
  // reason recorded (or the unknown cause).
  void update(bool job_running, const JobProgress& progress, bool completed, std::uint64_t now_ms);

  // Records why the running job stopped; only the first reason counts, and
  // only while a job runs.
  void record_reason(std::string reason);

  // Concludes the record with the reason, queues its record file and keeps
  // it as the interrupted job (replacing any earlier one).
  void keep_interrupted(InterruptedJob job, std::string reason);

  // The link was closed: the running record, if any, becomes the
  // interrupted job, with the closed-link reason unless one was recorded.
  void take_running_job();

  // Forgets the interrupted job; its files go too unless a job runs or a
  // job about to start has its files prepared (they are then that job's,
  // and a start that does not happen removes them, there being no
  // interrupted record left to put back). False when there was none.
  bool forget_interrupted();

  // The record read back from the machine's files when the link opens.
  void read_back(InterruptedJob job) { interrupted_ = std::move(job); }

  // The file operations queued since the last call, in order.
  std::vector<InterruptedFileOp> take_file_ops();

  const std::optional<InterruptedJob>& running() const { return running_; }
  const std::optional<InterruptedJob>& interrupted() const { return interrupted_; }
  const std::optional<std::string>& reason() const { return reason_; }

 private:
  std::optional<InterruptedJob> running_;
  std::optional<InterruptedJob> interrupted_;
  std::optional<std::string> reason_;
  std::vector<InterruptedFileOp> file_ops_;
  bool prepared_ = false;  // the files of a job about to start are queued
};

}  // namespace vemro::station
