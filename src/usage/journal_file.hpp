#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_ops.hpp"
#include "platform/io_error.hpp"
#include "usage/journal_entry.hpp"

// The job journal "usinages.jsonl" in the journal folder, shared by every
// machine of a data folder. It only grows: session threads append whole
// lines, one write each, one at a time; readers take no lock and skip a
// line still being written, or one that a crash cut short.
namespace vemro::usage {

inline constexpr std::string_view kJournalFileName = "usinages.jsonl";

// Creates the folder when missing, then appends the entry as one line: on
// a line of its own, also after a line that a crash cut short. A disk that
// cannot take the whole line gets none of it (platform::append_line).
std::expected<void, platform::AppendError> append_journal_entry(
    const std::filesystem::path& folder, const JournalEntry& entry,
    platform::AppendSteps& steps = platform::system_append_steps());

// Every entry that reads, in file order; a missing file is an empty journal.
platform::IoResult<std::vector<JournalEntry>> read_journal(const std::filesystem::path& folder);

// The start line of job `job` while the journal holds no line that ends
// it; none when there is no such start line or the job has its end.
struct UnfinishedStart {
  std::optional<JournalEntry> start;
  std::size_t skipped = 0;  // lines that did not read, as visit_journal counts them
};
platform::IoResult<UnfinishedStart> unfinished_start(const std::filesystem::path& folder, std::uint64_t job);

// Hands each entry that reads to `take`, in file order, without keeping
// any; `take` may move from it. Gives the number of lines skipped because
// they do not read (cut short, not UTF-8, not an entry), blank lines aside.
// The file is read a piece at a time: on a read error the entries already
// handed out are to be dropped.
using JournalVisitor = std::function<void(JournalEntry&)>;
platform::IoResult<std::size_t> visit_journal(const std::filesystem::path& folder, const JournalVisitor& take);

// The same, from the file's bytes: lines end at "\n", a "\r" before it
// dropped.
std::size_t visit_journal_bytes(std::string_view bytes, const JournalVisitor& take);

// The console line that names the journal of `folder` when `skipped` of its
// lines did not read; none when this process has already told of as many
// there, so that each report of the same journal does not repeat it.
std::optional<std::string> skipped_lines_notice(const std::filesystem::path& folder, std::size_t skipped);

}  // namespace vemro::usage
