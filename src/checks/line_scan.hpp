#pragma once

#include <cstdint>
#include <string_view>

// The dry run's walk through a job: each line, split as LineCursor splits
// it (preflight_lines.hpp), with the kinds of byte it holds, found in the
// same pass over its bytes (sixteen at a time where the processor allows),
// so that the usual line of a job is read once before its words are.
namespace vemro::preflight {

enum LineBytes : uint8_t {
  kCommentBytes = 1,   // '(', ')' or ';'
  kRealtimeBytes = 2,  // a byte that realtime_plain_byte refuses
};

struct ScannedLine {
  std::string_view text;  // without its line end
  uint8_t bytes = 0;      // LineBytes found in the text
};

class LineScanner {
 public:
  explicit LineScanner(std::string_view text) : rest_(text) {}

  // The next line, or false at the end of the text.
  bool next(ScannedLine& line);

 private:
  std::string_view rest_;
};

}  // namespace vemro::preflight
