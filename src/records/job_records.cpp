/*
 * Keeps a machine's job record in memory and queues the file operations that make the disk follow
 * it. A job may pass through prepare_start() before start(); update() then refreshes it until it
 * completes, which removes the files, or stops, which moves it from running_ to interrupted_. The
 * operations wait in file_ops_ until take_file_ops() hands them over, and their order matters,
 * because a WriteRecord relies on the G-code files of an earlier WriteAll.
 */
#include "records/job_records.hpp"

#include <algorithm>
#include <utility>

namespace vemro::station {

namespace {

// The record as it stands at its job's start.
void reset_for_start(InterruptedJob& job) {
  job.acked = 0;
  job.acked_written = 0;
  job.summary.reset();
  job.gcode_bytes = job.gcode.size();
}

}  // namespace

void JobRecords::prepare_start(InterruptedJob job) {
  if (running_) return;
  reset_for_start(job);
  file_ops_.push_back(file_op::WriteAll{InterruptedJob::write(job, std::nullopt), job.gcode, job.executed});
  prepared_ = true;
}

// prepared_ is cleared even when no file was written; left set, it would make the next start()
// queue only the record, without its G-code files.
void JobRecords::abandon_start(bool files_written) {
  if (!std::exchange(prepared_, false) || !files_written) return;
  if (!interrupted_) {
    file_ops_.push_back(file_op::Remove{});
    return;
  }
  const InterruptedJob& job = *interrupted_;
  const std::optional<std::string_view> reason =
      job.summary ? std::optional<std::string_view>(job.summary->reason) : std::nullopt;
  file_ops_.push_back(file_op::WriteAll{InterruptedJob::write(job, reason), job.gcode, job.executed});
}

void JobRecords::start(InterruptedJob job, std::uint64_t now_ms) {
  reset_for_start(job);
  // Set as if the record queued below were already written, so the next rewrite waits for a change
  // and for kRewriteEveryMs to pass.
  job.duration_written = job.duration_s;
  job.last_write_ms = now_ms;
  std::string record = InterruptedJob::write(job, std::nullopt);
  if (std::exchange(prepared_, false)) {
    file_ops_.push_back(file_op::WriteRecord{std::move(record)});
  } else {
    file_ops_.push_back(file_op::WriteAll{std::move(record), job.gcode, job.executed});
  }
  running_ = std::move(job);
  reason_.reset();
  interrupted_.reset();
}

void JobRecords::update(bool job_running, const JobProgress& progress, bool completed, std::uint64_t now_ms) {
  if (!running_) return;
  if (job_running) {
    InterruptedJob& job = *running_;
    // The count never goes back, even when a later update reports fewer lines.
    job.acked = std::max(job.acked, progress.acked);
    if (progress.journal_job) {
      job.journal_job = progress.journal_job;
      job.duration_s = progress.elapsed_s;
    }
    // A clock behind the last write counts as no time passed.
    const bool due =
        !job.last_write_ms || (now_ms > *job.last_write_ms && now_ms - *job.last_write_ms >= kRewriteEveryMs);
    // The time run grows at a tool change, an M0 or once every line is in
    // the controller too, when the count stands still.
    const bool changed = job.acked != job.acked_written || job.duration_s != job.duration_written;
    // After a write at 5000 ms, a change seen at 5400 waits; it goes out with the first update at
    // 6000 or later.
    if (changed && due) {
      file_ops_.push_back(file_op::WriteRecord{InterruptedJob::write(job, std::nullopt)});
      job.acked_written = job.acked;
      job.duration_written = job.duration_s;
      job.last_write_ms = now_ms;
    }
    return;
  }
  // Moving the job out does not empty the optional, hence the reset: without it the next update
  // would end the same job again.
  InterruptedJob job = std::move(*running_);
  running_.reset();
  if (completed) {
    file_ops_.push_back(file_op::Remove{});
    reason_.reset();
    return;
  }
  std::string reason = reason_ ? std::move(*reason_) : reason_unknown();
  reason_.reset();
  keep_interrupted(std::move(job), std::move(reason));
}

void JobRecords::record_reason(std::string reason) {
  if (running_ && !reason_) reason_ = std::move(reason);
}

void JobRecords::keep_interrupted(InterruptedJob job, std::string reason) {
  // Queued before conclude() takes the job and the reason by move. The record alone is enough, as
  // the G-code files do not change while a job runs.
  file_ops_.push_back(file_op::WriteRecord{InterruptedJob::write(job, reason)});
  interrupted_ = InterruptedJob::conclude(std::move(job), std::move(reason));
}

void JobRecords::take_running_job() {
  // Ensures that reason_ holds a value whenever running_ does, which the dereference below relies
  // on; a reason recorded earlier stays.
  record_reason(reason_link_closed());
  if (!running_) return;
  InterruptedJob job = std::move(*running_);
  running_.reset();
  std::string reason = std::move(*reason_);
  reason_.reset();
  keep_interrupted(std::move(job), std::move(reason));
}

bool JobRecords::forget_interrupted() {
  if (!interrupted_) return false;
  interrupted_.reset();
  if (!running_ && !prepared_) file_ops_.push_back(file_op::Remove{});
  return true;
}

std::vector<InterruptedFileOp> JobRecords::take_file_ops() { return std::exchange(file_ops_, {}); }

}  // namespace vemro::station
