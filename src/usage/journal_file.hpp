#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/io_error.hpp"
#include "usage/journal_entry.hpp"

// The job journal "usinages.jsonl" in the journal folder, shared by every
// machine of a data folder. It only grows: session threads append whole
// lines, one write each; readers take no lock and skip a line still being
// written, or one that a crash cut short.
namespace vemro::usage {

inline constexpr std::string_view kJournalFileName = "usinages.jsonl";

// Creates the folder when missing, then appends the entry as one line: on
// a line of its own, also after a line that a crash cut short.
platform::IoResult<void> append_journal_entry(const std::filesystem::path& folder, const JournalEntry& entry);

// Every entry that reads, in file order; a missing file is an empty journal.
platform::IoResult<std::vector<JournalEntry>> read_journal(const std::filesystem::path& folder);

// The start line of job `job` while the journal holds no line that ends
// it; none when there is no such start line or the job has its end.
platform::IoResult<std::optional<JournalEntry>> unfinished_start(const std::filesystem::path& folder,
                                                                 std::uint64_t job);

// Hands each entry that reads to `take`, in file order, without keeping
// any; `take` may move from it. A line that does not read (cut short, not
// UTF-8, not an entry) is skipped. The file is read a piece at a time: on a
// read error the entries already handed out are to be dropped.
using JournalVisitor = std::function<void(JournalEntry&)>;
platform::IoResult<void> visit_journal(const std::filesystem::path& folder, const JournalVisitor& take);

// The same, from the file's bytes: lines end at "\n", a "\r" before it
// dropped.
void visit_journal_bytes(std::string_view bytes, const JournalVisitor& take);

}  // namespace vemro::usage
