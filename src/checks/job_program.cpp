#include "checks/job_program.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/saturating_cast.hpp"
#include "checks/preflight_lines.hpp"
#include "gcode/blank.hpp"
#include "gcode/gcode_lines.hpp"
#include "gcode/gcode_text.hpp"
#include "gcode/gcode_words.hpp"
#include "i18n/text.hpp"

namespace vemro::machine {

namespace {

// What the line scanner needs to know of a byte. Most lines of a job hold
// no comment and no M or T word: they are kept without being parsed.
enum : std::uint8_t { kLineEnd = 1, kCommentStart = 2, kStopLetter = 4 };

constexpr std::array<std::uint8_t, 256> kByteClass = [] {
  std::array<std::uint8_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    if (preflight::is_line_end(static_cast<char>(c))) table[c] = kLineEnd;
  }
  table['('] = kCommentStart;
  table[';'] = kCommentStart;
  for (const unsigned char c : {'M', 'm', 'T', 't'}) table[c] = kStopLetter;
  return table;
}();

std::string too_large() { return i18n::text_string("job trop grand", "job too large"); }

// Line feeds in the text: the line tables are sized once from it. A job of
// tiny lines would make the estimate far larger than what is kept, so it is
// bounded by a plausible shortest line.
std::size_t estimated_lines(std::string_view text) {
  std::size_t count = 1;
  const char* at = text.data();
  const char* const end = at + text.size();
  while (at < end) {
    const void* found = std::memchr(at, '\n', static_cast<std::size_t>(end - at));
    if (found == nullptr) break;
    ++count;
    at = static_cast<const char*>(found) + 1;
  }
  return std::min(count, text.size() / 8 + 16);
}

std::string join_words(const std::vector<std::string>& words) {
  std::string joined;
  for (const auto& word : words) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  return joined;
}

}  // namespace

std::string JobStop::describe() const {
  if (kind == ToolChange) {
    if (tool) {
      return i18n::format("changement d'outil : outil n° {}", "tool change: tool #{}", *tool);
    }
    return i18n::text_string("changement d'outil", "tool change");
  }
  if (optional) return i18n::text_string("arrêt optionnel (M1)", "optional stop (M1)");
  return i18n::text_string("arrêt programmé (M0)", "program stop (M0)");
}

std::expected<JobProgram, std::string> JobProgram::load(std::string_view text, bool allow_tool_changes,
                                                        bool allow_optional_stops, std::uint64_t limit) {
  limit = std::min(limit, kTableLimit);
  JobProgram program;
  // The kept text is never longer than the submitted one.
  program.text_.reserve(std::min<std::size_t>(text.size(), std::size_t{256} << 20));
  const std::size_t lines = estimated_lines(text);
  program.line_ends_.reserve(lines);
  program.source_lines_.reserve(lines);

  std::optional<std::uint32_t> last_tool;
  std::optional<std::uint32_t> tool_at_last_change;
  std::string stripped;
  std::vector<gcode::Word> words;

  std::uint64_t number = 0;
  std::size_t pos = 0;
  const std::size_t size = text.size();
  while (pos <= size) {
    // One line and what it holds.
    std::size_t end = pos;
    std::uint8_t seen = 0;
    while (end < size) {
      const std::uint8_t c = kByteClass[static_cast<unsigned char>(text[end])];
      if (c & kLineEnd) break;
      seen |= c;
      ++end;
    }
    const std::string_view raw = text.substr(pos, end - pos);
    // Past the end of the text this steps beyond `size` and ends the loop.
    pos = end + preflight::line_end_size(text, end);

    if (++number > limit) return std::unexpected(too_large());
    const auto source = static_cast<std::uint32_t>(number);

    const std::string_view line =
        (seen & kCommentStart) ? gcode::strip_comments(raw, stripped) : gcode::trim_blanks(raw);
    if (line.empty() || line == "%") continue;
    if (line.front() == '$' || !(seen & kStopLetter) || !gcode::parse_words(line, words)) {
      if (!program.keep(line, source, limit)) return std::unexpected(too_large());
      continue;
    }

    bool has_m0 = false;
    bool has_m1 = false;
    bool has_m6 = false;
    for (const auto& word : words) {
      if (word.letter == 'T') {
        last_tool = base::saturating_cast<std::uint32_t>(word.value);
      }
      has_m0 = has_m0 || word.is('M', 0);
      has_m1 = has_m1 || word.is('M', 1);
      has_m6 = has_m6 || word.is('M', 6);
    }
    const bool tool_change = allow_tool_changes && has_m6;
    const bool optional_stop = allow_optional_stops && has_m1;
    if (!tool_change && !has_m0 && !optional_stop) {
      if (!program.keep(line, source, limit)) return std::unexpected(too_large());
      continue;
    }

    const std::string rest = join_words(gcode::words_without_stops(words));
    if (!rest.empty() && !program.keep(rest, source, limit)) return std::unexpected(too_large());

    JobStop stop;
    // An M0 after a new T word is how many programs ask for a manual tool
    // change: it is one.
    if (tool_change || (has_m0 && last_tool != tool_at_last_change)) {
      stop.kind = JobStop::ToolChange;
      stop.tool = last_tool;
      tool_at_last_change = last_tool;
    } else {
      stop.kind = JobStop::ProgramStop;
      stop.optional = !has_m0;
    }
    if (const auto comment = gcode::first_comment(raw)) stop.comment = std::string(*comment);
    program.stops_.emplace(static_cast<std::uint32_t>(program.line_count()), std::move(stop));
    if (!program.keep({}, source, limit)) return std::unexpected(too_large());
  }
  return program;
}

bool JobProgram::keep(std::string_view line, std::uint32_t source_line, std::uint64_t limit) {
  const std::uint64_t end = std::uint64_t{text_.size()} + line.size();
  if (end > limit) return false;
  text_.append(line);
  line_ends_.push_back(static_cast<std::uint32_t>(end));
  source_lines_.push_back(source_line);
  return true;
}

std::optional<std::string_view> JobProgram::line(std::size_t index) const {
  if (index >= line_ends_.size()) return std::nullopt;
  const std::uint32_t begin = index == 0 ? 0 : line_ends_[index - 1];
  return std::string_view(text_).substr(begin, line_ends_[index] - begin);
}

std::uint32_t JobProgram::source_line(std::size_t index) const {
  return index < source_lines_.size() ? source_lines_[index] : 0;
}

const JobStop* JobProgram::stop_at(std::size_t index) const {
  if (index > kTableLimit) return nullptr;
  const auto found = stops_.find(static_cast<std::uint32_t>(index));
  return found == stops_.end() ? nullptr : &found->second;
}

}  // namespace vemro::machine
