#include "usage/journal_file.hpp"

#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "platform/file_ops.hpp"

namespace vemro::usage {
namespace {

constexpr std::size_t kPieceBytes = 64 * 1024;

// The length of the valid UTF-8 sequence at p (first byte >= 0x80), or 0:
// no overlong forms, no surrogates, nothing past U+10FFFF.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  const auto left = static_cast<std::size_t>(end - p);
  const unsigned char c = p[0];
  auto tail = [&](std::size_t i) { return i < left && (p[i] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return tail(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!tail(1) || !tail(2)) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;
    if (c == 0xED && p[1] > 0x9F) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!tail(1) || !tail(2) || !tail(3)) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;
    if (c == 0xF4 && p[1] > 0x8F) return 0;
    return 4;
  }
  return 0;
}

// Journals are mostly ASCII: 32 bytes at a time while no high bit is set.
bool is_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    if (end - p >= 32) {
      std::uint64_t words[4];
      std::memcpy(words, p, 32);
      if (((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ULL) == 0) {
        p += 32;
        continue;
      }
    }
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const std::size_t n = utf8_sequence(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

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
    if (auto r = visit_journal_bytes(data.substr(0, last_end + 1), take); !r) return r;
    held = data.size() - (last_end + 1);
    std::memmove(buffer.data(), buffer.data() + last_end + 1, held);
  }
  return visit_journal_bytes(std::string_view(buffer.data(), held), take);
}

platform::IoResult<void> visit_journal_bytes(std::string_view bytes, const JournalVisitor& take) {
  if (!is_utf8(bytes)) {
    return std::unexpected(platform::IoError{platform::IoKind::InvalidData, "stream did not contain valid UTF-8"});
  }
  JournalEntry entry;  // its buffers serve the next line unless taken
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    std::string_view line = bytes.substr(0, end);
    bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (parse_journal_line(line, entry)) take(entry);
  }
  return {};
}

}  // namespace vemro::usage
