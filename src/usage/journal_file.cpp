#include "usage/journal_file.hpp"

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <span>
#include <string>

#include "base/utf8.hpp"
#include "i18n/text.hpp"
#include "platform/file_ops.hpp"

namespace vemro::usage {
namespace {

constexpr std::size_t kPieceBytes = 64 * 1024;

bool is_blank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

}  // namespace

std::expected<void, platform::AppendError> append_journal_entry(const std::filesystem::path& folder,
                                                                const JournalEntry& entry,
                                                                platform::AppendSteps& steps) {
  if (auto made = platform::create_folders(folder, platform::FileAccess::Private); !made) {
    return std::unexpected(platform::AppendError{std::move(made.error()), std::nullopt});
  }
  return platform::append_line(folder / kJournalFileName, journal_line(entry), steps);
}

platform::IoResult<std::vector<JournalEntry>> read_journal(const std::filesystem::path& folder) {
  std::vector<JournalEntry> entries;
  auto read = visit_journal(folder, [&](JournalEntry& entry) { entries.push_back(std::move(entry)); });
  if (!read) return std::unexpected(std::move(read.error()));
  return entries;
}

platform::IoResult<UnfinishedStart> unfinished_start(const std::filesystem::path& folder, std::uint64_t job) {
  UnfinishedStart found;
  bool ended = false;
  auto read = visit_journal(folder, [&](JournalEntry& entry) {
    if (entry.job != job) return;
    if (entry.event != JournalEvent::Start) {
      ended = true;
    } else if (!found.start) {
      found.start = std::move(entry);
    }
  });
  if (!read) return std::unexpected(std::move(read.error()));
  found.skipped = *read;
  if (ended) found.start.reset();
  return found;
}

// The journal is read a piece at a time, however large it has grown; a
// line cut by the end of a piece waits for the next one.
platform::IoResult<std::size_t> visit_journal(const std::filesystem::path& folder, const JournalVisitor& take) {
  auto file = platform::InputFile::open(folder / kJournalFileName);
  if (!file) {
    if (file.error().kind == platform::IoKind::NotFound) return 0;
    return std::unexpected(std::move(file.error()));
  }
  std::string buffer(kPieceBytes, '\0');
  std::size_t held = 0;  // the start of an unfinished line, at the front
  std::size_t skipped = 0;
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
    skipped += visit_journal_bytes(data.substr(0, last_end + 1), take);
    held = data.size() - (last_end + 1);
    std::memmove(buffer.data(), buffer.data() + last_end + 1, held);
  }
  return skipped + visit_journal_bytes(std::string_view(buffer.data(), held), take);
}

// Each line stands alone: bytes that are not UTF-8 (a character cut in
// two) cost their own line only. The JSON reader does not look at the text
// of a key it skips, hence the check of the whole line.
std::size_t visit_journal_bytes(std::string_view bytes, const JournalVisitor& take) {
  std::size_t skipped = 0;
  JournalEntry entry;  // its buffers serve the next line unless taken
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    std::string_view line = bytes.substr(0, end);
    bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (base::is_valid_utf8(line) && parse_journal_line(line, entry)) {
      take(entry);
    } else if (!is_blank(line)) {
      ++skipped;
    }
  }
  return skipped;
}

std::optional<std::string> skipped_lines_notice(const std::filesystem::path& folder, std::size_t skipped) {
  static std::mutex mutex;
  static std::map<std::filesystem::path, std::size_t> told;  // per journal, the most skipped lines told of
  const std::filesystem::path file = folder / kJournalFileName;
  {
    std::lock_guard lock(mutex);
    std::size_t& before = told[file];
    if (skipped <= before) return std::nullopt;
    before = skipped;
  }
  if (skipped == 1) {
    return i18n::format("journal des usinages : une ligne illisible ignorée dans {}",
                        "machining log: one unreadable line skipped in {}", file.string());
  }
  return i18n::format("journal des usinages : {} lignes illisibles ignorées dans {}",
                      "machining log: {} unreadable lines skipped in {}", skipped, file.string());
}

}  // namespace vemro::usage
