#include "usage/journal_file.hpp"

#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "base/utf8.hpp"
#include "platform/file_ops.hpp"

namespace vemro::usage {
namespace {

constexpr std::size_t kPieceBytes = 64 * 1024;

}  // namespace

platform::IoResult<void> append_journal_entry(const std::filesystem::path& folder, const JournalEntry& entry) {
  if (auto r = platform::create_folders(folder, platform::FileAccess::Private); !r) return r;
  return platform::append_line(folder / kJournalFileName, journal_line(entry));
}

platform::IoResult<std::vector<JournalEntry>> read_journal(const std::filesystem::path& folder) {
  std::vector<JournalEntry> entries;
  auto read = visit_journal(folder, [&](JournalEntry& entry) { entries.push_back(std::move(entry)); });
  if (!read) return std::unexpected(std::move(read.error()));
  return entries;
}

platform::IoResult<std::optional<JournalEntry>> unfinished_start(const std::filesystem::path& folder,
                                                                 std::uint64_t job) {
  std::optional<JournalEntry> start;
  bool ended = false;
  auto read = visit_journal(folder, [&](JournalEntry& entry) {
    if (entry.job != job) return;
    if (entry.event != JournalEvent::Start) {
      ended = true;
    } else if (!start) {
      start = std::move(entry);
    }
  });
  if (!read) return std::unexpected(std::move(read.error()));
  if (ended) return std::nullopt;
  return start;
}

// The journal is read a piece at a time, however large it has grown; a
// line cut by the end of a piece waits for the next one.
platform::IoResult<void> visit_journal(const std::filesystem::path& folder, const JournalVisitor& take) {
  auto file = platform::InputFile::open(folder / kJournalFileName);
  if (!file) {
    if (file.error().kind == platform::IoKind::NotFound) return {};
    return std::unexpected(std::move(file.error()));
  }
  std::string buffer(kPieceBytes, '\0');
  std::size_t held = 0;  // the start of an unfinished line, at the front
  for (;;) {
    if (held == buffer.size()) buffer.resize(buffer.size() * 2);  // a line longer than a piece
    auto count = file->read(std::span(buffer).subspan(held));
    if (!count) return std::unexpected(std::move(count.error()));
    if (*count == 0) break;
    const std::string_view data(buffer.data(), held + *count);
    const std::size_t last_end = data.rfind('\n');
    if (last_end == std::string_view::npos) {
      held = data.size();
      continue;
    }
    visit_journal_bytes(data.substr(0, last_end + 1), take);
    held = data.size() - (last_end + 1);
    std::memmove(buffer.data(), buffer.data() + last_end + 1, held);
  }
  visit_journal_bytes(std::string_view(buffer.data(), held), take);
  return {};
}

// Each line stands alone: bytes that are not UTF-8 (a character cut in
// two) cost their own line only. The JSON reader does not look at the text
// of a key it skips, hence the check of the whole line.
void visit_journal_bytes(std::string_view bytes, const JournalVisitor& take) {
  JournalEntry entry;  // its buffers serve the next line unless taken
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    std::string_view line = bytes.substr(0, end);
    bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (base::is_valid_utf8(line) && parse_journal_line(line, entry)) take(entry);
  }
}

}  // namespace vemro::usage
