/*
 * Puts job records into the journal in order even when the file refuses some of them, and words
 * what the session is told. The calls append, retry and close all go through write_kept, which
 * drains the queue from the front, and write, which makes one append to the file. The queue, the
 * time of the last try and the count written_back_ carry over between calls, so a recovery can
 * span several of them. Failures leave as French or English texts in the report, not as error
 * values. There is no lock here, so calls must not overlap.
 */
#include "usage/journal_writer.hpp"

#include <utility>

#include "i18n/text.hpp"
#include "usage/journal_file.hpp"

namespace vemro::usage {
namespace {

std::string journal_path(const std::filesystem::path& folder) { return (folder / kJournalFileName).string(); }

// A line as people know it: which job, and what of it.
std::string line_name(const JournalEntry& entry) {
  switch (entry.event) {
    case JournalEvent::Start:
      return i18n::format("le début du job {} (« {} »)", "the start of job {} (“{}”)", entry.job, entry.file);
    case JournalEvent::End:
      return i18n::format("la fin du job {} (« {} »)", "the end of job {} (“{}”)", entry.job, entry.file);
    case JournalEvent::Interrupted:
      return i18n::format("l'interruption du job {} (« {} »)", "the interruption of job {} (“{}”)", entry.job,
                          entry.file);
  }
  return {};
}

// The two texts differ in wording alone: a full disk is retried on the same schedule as any other
// failure.
std::string kept_text(const std::filesystem::path& folder, const platform::IoError& error) {
  if (error.kind == platform::IoKind::StorageFull) {
    return i18n::format(
        "journal des usinages non écrit ({}) : {} ; la ligne est gardée et sera écrite dès que la place reviendra",
        "journal not written ({}): {}; the record is kept and will be written once space returns", journal_path(folder),
        error.text);
  }
  return i18n::format("journal des usinages non écrit ({}) : {} ; la ligne est gardée et sera écrite au prochain essai",
                      "journal not written ({}): {}; the record is kept and will be written at the next try",
                      journal_path(folder), error.text);
}

std::string lost_text(const std::filesystem::path& folder, const platform::IoError& error, std::size_t waiting,
                      const JournalEntry& entry) {
  return i18n::format("journal des usinages non écrit ({}) : {} ; {} lignes attendent déjà, celle-ci est perdue : {}",
                      "journal not written ({}): {}; {} records already wait, so this one is lost: {}",
                      journal_path(folder), error.text, waiting, line_name(entry));
}

std::string cut_text(const std::filesystem::path& folder, const platform::IoError& error) {
  return i18n::format(
      "journal des usinages coupé ({}) : le début de ligne écrit avant l'échec n'a pu être retiré "
      "({}) ; la lecture sautera cette ligne",
      "journal cut short ({}): the start of a record written before the failure could not be taken "
      "back ({}); readers will skip that line",
      journal_path(folder), error.text);
}

std::string written_text(const std::filesystem::path& folder, std::size_t count) {
  if (count == 1) {
    return i18n::format("journal des usinages de nouveau écrit ({}) : la ligne gardée y est",
                        "journal written again ({}): the kept record is in it", journal_path(folder));
  }
  return i18n::format("journal des usinages de nouveau écrit ({}) : les {} lignes gardées y sont",
                      "journal written again ({}): the {} kept records are in it", journal_path(folder), count);
}

}  // namespace

// The address of `steps` is kept, so the object must outlive the writer.
JournalWriter::JournalWriter(std::filesystem::path folder, platform::AppendSteps& steps, std::size_t most_kept)
    : folder_(std::move(folder)), steps_(&steps), most_kept_(most_kept) {}

JournalReport JournalWriter::append(JournalEntry entry, std::uint64_t now_ms) {
  JournalReport report;
  // Set before the outcome is known, so an append also pushes the next retry back: one at 5000 ms
  // makes it due at 15000 ms.
  last_try_ms_ = now_ms;
  auto failed = write_kept(report);
  // The entry is tried once the queue is empty; written sooner, it would overtake older lines.
  if (!failed) failed = write(entry, report);
  if (!failed) return report;
  // Tested after write_kept, which may have made room before it failed. With a limit of 256, the
  // 256th waiting entry is still kept and the next one is lost.
  if (kept_.size() >= most_kept_) {
    report.errors.push_back(lost_text(folder_, failed->error, kept_.size(), entry));
  } else {
    report.errors.push_back(kept_text(folder_, failed->error));
    kept_.push_back(std::move(entry));
  }
  return report;
}

JournalReport JournalWriter::retry(std::uint64_t now_ms) {
  JournalReport report;
  const auto due = retry_due_ms();
  if (!due || now_ms < *due) return report;
  // The failure that write_kept gives is dropped, since append already told of these lines when it
  // kept them; a line left cut short still reaches the report through write.
  last_try_ms_ = now_ms;
  (void)write_kept(report);
  return report;
}

JournalReport JournalWriter::close() {
  JournalReport report;
  const auto failed = write_kept(report);
  if (!failed) return report;
  std::string lost;
  for (const auto& entry : kept_) {
    if (!lost.empty()) lost += ", ";
    lost += line_name(entry);
  }
  // The names were gathered above, so the queue can go; retry_due_ms then gives none.
  kept_.clear();
  report.errors.push_back(i18n::format(
      "journal des usinages non écrit ({}) : {} ; la liaison se ferme, les lignes gardées sont donc perdues : {}",
      "journal not written ({}): {}; the connection ends, so the kept records are lost: {}", journal_path(folder_),
      failed->error.text, lost));
  return report;
}

std::optional<std::uint64_t> JournalWriter::retry_due_ms() const {
  if (kept_.empty()) return std::nullopt;
  return last_try_ms_ + kRetryEveryMs;
}

std::optional<platform::AppendError> JournalWriter::write_kept(JournalReport& report) {
  // Without this return, an append with nothing kept would report a recovery of zero lines.
  if (kept_.empty()) return std::nullopt;
  while (!kept_.empty()) {
    // An entry leaves the queue after its write has succeeded, so one that fails stays in front
    // for the next try.
    if (auto failed = write(kept_.front(), report)) return failed;
    kept_.pop_front();
    ++written_back_;
  }
  // The count spans tries: of five kept lines, three written before a failure and two at the next
  // try are told as five. The exchange sets it back to zero for the next failure.
  report.written = written_text(folder_, std::exchange(written_back_, 0));
  return std::nullopt;
}

std::optional<platform::AppendError> JournalWriter::write(const JournalEntry& entry, JournalReport& report) {
  auto appended = append_journal_entry(folder_, entry, *steps_);
  if (appended) return std::nullopt;
  // Told apart from the failure itself, which the callers word: the cut piece stays in the file
  // even when the entry is kept and later written whole.
  if (appended.error().left_cut) report.errors.push_back(cut_text(folder_, *appended.error().left_cut));
  return std::move(appended.error());
}

}  // namespace vemro::usage
