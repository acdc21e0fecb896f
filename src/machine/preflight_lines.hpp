#pragma once

#include <string_view>

namespace vemro::preflight {

// Walks a job text line by line without copying it: lines end at each LF,
// a CR just before the LF is dropped, and a final LF opens no empty line.
class LineCursor {
 public:
  explicit LineCursor(std::string_view text) : rest_(text) {}

  // The next line, or false at the end of the text.
  bool next(std::string_view& line) {
    if (done_) return false;
    const size_t end = rest_.find('\n');
    if (end == std::string_view::npos) {
      done_ = true;
      if (rest_.empty()) return false;
      line = rest_;
    } else {
      line = rest_.substr(0, end);
      rest_.remove_prefix(end + 1);
      if (rest_.empty()) done_ = true;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return true;
  }

 private:
  std::string_view rest_;
  bool done_ = false;
};

}  // namespace vemro::preflight
