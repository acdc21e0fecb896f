#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_ops.hpp"
#include "usage/journal_entry.hpp"

// One machine's writer of the job journal, owned by its session thread.
// A line that the journal cannot take (a full disk) is kept in memory and
// written once it can, before any later one, so that the machine's lines
// stay in order: at the next append, or at a retry when one is due. Every
// time is the session's own monotonic time in ms, handed in by the caller.
//
//   a job's start or end:  tell(writer.append(entry, now));
//   each turn:             tell(writer.retry(now));
//   at the session's end:  tell(writer.close());
namespace vemro::usage {

// What the session tells of a write: `errors` each as a warning and a
// journal event; `written`, once the kept lines are all in the journal,
// as information.
struct JournalReport {
  std::vector<std::string> errors;
  std::optional<std::string> written;
};

class JournalWriter {
 public:
  // The lines kept at most: about a quarter of a mebibyte of short lines.
  static constexpr std::size_t kMostKept = 256;
  static constexpr std::uint64_t kRetryEveryMs = 10'000;

  explicit JournalWriter(std::filesystem::path folder, platform::AppendSteps& steps = platform::system_append_steps(),
                         std::size_t most_kept = kMostKept);

  // Writes the kept lines, then `entry`. One that fails stops there: the
  // entry is kept behind them, or, with no room left, lost; either is told
  // with the file's path.
  JournalReport append(JournalEntry entry, std::uint64_t now_ms);

  // Writes the kept lines when a retry is due; tells only when they are all
  // written, or when a line cut short stays in the file.
  JournalReport retry(std::uint64_t now_ms);

  // A last try; the lines it cannot write are lost, each named.
  JournalReport close();

  // When the next retry is due; none while nothing is kept.
  std::optional<std::uint64_t> retry_due_ms() const;

  std::size_t kept() const { return kept_.size(); }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  // Writes the kept lines in order, up to the first that fails, whose
  // failure it gives.
  std::optional<platform::AppendError> write_kept(JournalReport& report);
  // Appends one line; tells of a line cut short that stays.
  std::optional<platform::AppendError> write(const JournalEntry& entry, JournalReport& report);

  std::filesystem::path folder_;
  platform::AppendSteps* steps_;
  std::size_t most_kept_;
  std::deque<JournalEntry> kept_;
  std::size_t written_back_ = 0;  // kept lines written since the journal last failed
  std::uint64_t last_try_ms_ = 0;
};

}  // namespace vemro::usage
