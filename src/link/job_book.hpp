#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "usage/journal_entry.hpp"
#include "usage/journal_writer.hpp"

namespace vemro::station {
struct InterruptedJob;
}

namespace vemro::link {

// The job the session started, as the journal records it.
struct RunningJob {
  std::string file;
  std::uint64_t started_utc_ms = 0;  // also the journal's job number
  std::uint64_t lines = 0;
  // The lines the controller has carried out, as far as the machine
  // knows: a board that runs the file reads it ahead of the tool, and the
  // lines it has read are not all cut.
  std::uint64_t done = 0;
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

  void set_done(std::uint64_t done) {
    if (job_) job_->done = done;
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

// The end of a job whose start line the journal holds with no end, the
// hub having stopped during it, as its interrupted-job record tells it: an
// interrupted line with the lines the record saw acknowledged, how long
// the job had run and the record's reason in words.
usage::JournalEntry recovered_end(usage::JournalEntry start, const station::InterruptedJob& record,
                                  std::uint64_t now_unix_ms);

// Writes that line when the record names its job's start line and the
// journal has no end for it yet, so that the cut done before the hub
// stopped counts towards the tools' wear, once. Gives the console lines to
// show (journal lines that did not read; a journal that cannot be read is
// left as it is) and the write's report, which the session tells as it
// tells its own; a line the journal cannot take waits in the writer.
struct UnfinishedJobNotes {
  std::vector<std::string> notices;
  usage::JournalReport written;
};
UnfinishedJobNotes journal_unfinished_job(usage::JournalWriter& journal, const station::InterruptedJob& record,
                                          std::uint64_t now_ms);

// The record read back as the journal tells its job: none when the journal
// shows the job completed (the hub stopped before its files were removed);
// otherwise the record, concluded with the reason and the acknowledged
// lines of the job's interrupted line when the journal holds one, since
// the record's file may not have been written at the end (a full disk). A
// record that names no journal line, or a journal that cannot be read,
// leaves it as it is.
std::optional<station::InterruptedJob> journaled_record(const std::filesystem::path& journal,
                                                        station::InterruptedJob record);

}  // namespace vemro::link
