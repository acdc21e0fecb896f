#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "usage/journal_entry.hpp"

namespace vemro::link {

// The job the session started, as the journal records it.
struct RunningJob {
  std::string file;
  std::uint64_t started_utc_ms = 0;  // also the journal's job number
  std::uint64_t lines = 0;
  std::uint64_t acked = 0;
  std::uint64_t started_ms = 0;  // link clock
};

// The session's bookkeeping of its running job: the job and the first
// reason it was stopped for, turned into the journal's start and end lines.
class JobBook {
 public:
  // The start line of a job the driver accepted; the job becomes the
  // running one and any earlier reason is forgotten.
  usage::JournalEntry start(usage::JobStart start, std::uint64_t now_ms);

  // Only the first reason of a running job counts.
  void record_reason(usage::EndReason reason) {
    if (job_ && !reason_) reason_ = std::move(reason);
  }

  void set_acked(std::uint64_t acked) {
    if (job_) job_->acked = acked;
  }

  // The end line of the running job, if any (which then ends): "end" when
  // completed, else "interrupted" with the recorded reason or the unknown
  // one.
  std::optional<usage::JournalEntry> end(bool completed, std::uint64_t now_ms, std::uint64_t now_unix_ms,
                                         std::string machine, std::optional<std::string> device);

  const std::optional<RunningJob>& job() const { return job_; }
  const std::optional<usage::EndReason>& reason() const { return reason_; }

 private:
  std::optional<RunningJob> job_;
  std::optional<usage::EndReason> reason_;
};

}  // namespace vemro::link
