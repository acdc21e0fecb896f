#pragma once

#include <cstddef>
#include <string_view>

// How a job text splits into lines. The job loader, the dry run and the
// resume code all split by these rules, so that a line number (1-based) names
// the same line in each of them and in what the controller receives.
namespace vemro::preflight {

// A line ends at a line feed, at a carriage return and line feed (one end),
// or at a lone carriage return: the controller takes a lone CR as a line end
// too, so a job line holding one would be two controller lines.
constexpr bool is_line_end(char c) { return c == '\n' || c == '\r'; }

// The bytes of the line end at `end`: 2 for a CR LF, else 1 (a lone LF or
// CR, or the end of the text).
constexpr std::size_t line_end_size(std::string_view text, std::size_t end) {
  return end + 1 < text.size() && text[end] == '\r' && text[end + 1] == '\n' ? 2 : 1;
}

// Walks a job text line by line without copying it. A final line end opens
// no empty line; an empty text has none.
class LineCursor {
 public:
  explicit LineCursor(std::string_view text) : rest_(text) {}

  // The next line, or false at the end of the text.
  bool next(std::string_view& line) {
    if (rest_.empty()) return false;
    const char* const data = rest_.data();
    const std::size_t size = rest_.size();
    std::size_t end = 0;
    while (end < size && !is_line_end(data[end])) ++end;
    line = rest_.substr(0, end);
    rest_.remove_prefix(end == size ? size : end + line_end_size(rest_, end));
    return true;
  }

 private:
  std::string_view rest_;
};

}  // namespace vemro::preflight
