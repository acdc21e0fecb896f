/*
 * Turns the course of a job into journal entries and brings the journal and the interrupted-job
 * record into agreement. While the session runs, JobBook holds one job from start to end and
 * carries its number from the first entry to the last. For a job left without an end,
 * journal_unfinished_job finds the start line and appends what recovered_end makes of it and the
 * record. journaled_record goes the other way and completes the record from the journal.
 */
#include "link/job_book.hpp"

#include <algorithm>
#include <utility>

#include "i18n/text.hpp"
#include "records/interrupted_job.hpp"
#include "usage/journal_file.hpp"
#include "usage/timestamp.hpp"

namespace vemro::link {

usage::JournalEntry JobBook::start(usage::JobStart start, std::uint64_t now_ms) {
  reason_.reset();
  // Copies what the end line will need before start is moved from below.
  job_ = RunningJob{start.file, start.job, start.lines, 0, now_ms};
  return usage::start_entry(std::move(start));
}

std::optional<usage::JournalEntry> JobBook::end(bool completed, std::uint64_t now_ms, std::uint64_t now_unix_ms,
                                                std::string machine, std::optional<std::string> device) {
  if (!job_) return std::nullopt;
  RunningJob job = std::move(*job_);
  // With the job taken out, a second call finds none and gives no second end line.
  job_.reset();
  usage::JobEnd end;
  end.job = job.started_utc_ms;
  end.now_unix_ms = now_unix_ms;
  end.file = std::move(job.file);
  end.machine = std::move(machine);
  end.lines = job.lines;
  end.lines_acked = job.done;
  // Both times are on the link clock, unlike now_unix_ms. A now before the start counts as 0,
  // since the unsigned difference would wrap; 1000 to 4500 gives 3.5 s.
  end.duration_s = static_cast<double>(now_ms >= job.started_ms ? now_ms - job.started_ms : 0) / 1000.0;
  end.device = std::move(device);
  end.completed = completed;
  // A plain move would leave the optional holding an emptied reason; the exchange clears it, so
  // reason() shows none once the job has ended.
  end.reason = std::exchange(reason_, std::nullopt);
  return usage::end_entry(std::move(end));
}

usage::JournalEntry recovered_end(usage::JournalEntry start, const station::InterruptedJob& record,
                                  std::uint64_t now_unix_ms) {
  usage::JobEnd end;
  end.job = start.job;
  end.now_unix_ms = now_unix_ms;
  end.file = std::move(start.file);
  end.machine = std::move(start.machine);
  end.lines = start.lines;
  end.lines_acked = record.acked;
  end.duration_s = record.duration_s.value_or(0);
  end.device = std::move(start.device);
  // The record keeps its reason in words only: the journal's reason is
  // then the unknown one, with those words.
  end.reason = usage::EndReason{usage::JournalReason::Unknown,
                                record.summary ? record.summary->reason : station::reason_hub_stopped(), std::nullopt};
  return usage::end_entry(std::move(end));
}

UnfinishedJobNotes journal_unfinished_job(usage::JournalWriter& journal, const station::InterruptedJob& record,
                                          std::uint64_t now_ms) {
  UnfinishedJobNotes notes;
  if (!record.journal_job) return notes;
  const std::filesystem::path& folder = journal.folder();
  auto found = usage::unfinished_start(folder, *record.journal_job);
  if (!found) {
    // The end of the job stays unwritten: the user must know the journal
    // is not being read, not find it silently incomplete.
    notes.notices.push_back(
        i18n::format("journal des usinages {} : lecture impossible ({}) ; la fin du job interrompu n'y "
                     "est pas inscrite",
                     "machining log {}: cannot be read ({}); the interrupted job's end is not written "
                     "in it",
                     (folder / usage::kJournalFileName).string(), found.error().text));
    return notes;
  }
  // The skipped lines are told even when there turns out to be no end to write.
  if (auto skipped = usage::skipped_lines_notice(folder, found->skipped)) notes.notices.push_back(std::move(*skipped));
  if (!found->start) return notes;
  notes.written = journal.append(recovered_end(std::move(*found->start), record, usage::now_unix_ms()), now_ms);
  return notes;
}

std::optional<station::InterruptedJob> journaled_record(const std::filesystem::path& journal,
                                                        station::InterruptedJob record) {
  if (!record.journal_job) return record;
  const std::uint64_t job = *record.journal_job;
  std::optional<usage::JournalEntry> interrupted;
  bool completed = false;
  auto read = usage::visit_journal(journal, [&](usage::JournalEntry& entry) {
    if (entry.job != job) return;
    // An end line counts wherever it stands, even after an interrupted one. Of several interrupted
    // lines the first is kept.
    if (entry.event == usage::JournalEvent::End) {
      completed = true;
    } else if (entry.event == usage::JournalEvent::Interrupted && !interrupted) {
      interrupted = std::move(entry);
    }
  });
  // Lines seen before the read failed are not used, since an end line further on may have been
  // missed.
  if (!read) return record;
  if (completed) return std::nullopt;
  if (!interrupted) return record;
  // The larger count wins, and a journal line without one counts as 0, so the record's count never
  // goes down: 120 and 150 give 150.
  record.acked = std::max(record.acked, interrupted->lines_done.value_or(0));
  // The journal's own words come first, then the record's. They are settled before the record is
  // moved from below.
  std::string reason = interrupted->detail ? std::move(*interrupted->detail)
                       : record.summary    ? record.summary->reason
                                           : station::reason_hub_stopped();
  return station::InterruptedJob::conclude(std::move(record), std::move(reason));
}

}  // namespace vemro::link
