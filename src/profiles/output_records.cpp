#include "profiles/output_records.hpp"

#include <algorithm>

#include "i18n/trim.hpp"

namespace vemro::profiles {
namespace {

// GRBL takes a line of at most this many bytes.
constexpr std::size_t kMaxLineBytes = 255;

// Printable ASCII, without the characters that GRBL picks out of the stream
// as real-time commands wherever they stand: status query, feed hold and
// cycle start.
bool safe_byte(char c) { return c >= 0x20 && c <= 0x7E && c != '?' && c != '!' && c != '~'; }

}  // namespace

bool PostSettings::is_default() const { return *this == PostSettings{}; }

std::vector<std::string> safe_command_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    std::size_t end = text.find_first_of("\r\n");
    std::string_view line = i18n::trim(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.size() > kMaxLineBytes) continue;
    if (!std::ranges::all_of(line, safe_byte)) continue;
    lines.emplace_back(line);
  }
  return lines;
}

std::vector<std::string> Accessories::stop_commands() const {
  std::vector<std::string> lines;
  auto add = [&lines](std::string_view text) {
    for (std::string& line : safe_command_lines(text)) {
      if (std::ranges::find(lines, line) == lines.end()) lines.push_back(std::move(line));
    }
  };
  if (has_vacuum && stop_vacuum) add(vacuum_off);
  if (has_coolant && stop_coolant) add(coolant_off);
  return lines;
}

}  // namespace vemro::profiles
