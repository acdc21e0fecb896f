#pragma once

#include <cstring>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "i18n/trim.hpp"

namespace vemro::machine {

// Splits received bytes into lines. A line feed ends a line; carriage
// returns are dropped; each line is turned into text, trimmed of white space
// at both ends and handed on when it is not empty. A line without its line
// feed waits in the buffer for the next call.
//
// A line is kept to at most 64 KiB: a peer that never sends a line feed must
// not grow the buffer without limit. The excess of a longer line is dropped
// and reported once for that line.
class LineSplitter {
 public:
  static constexpr std::size_t kMaxLine = 64 * 1024;

  // on_line(std::string_view line) for each complete non-empty line;
  // on_overflow() once for each line that had to be cut.
  template <class OnLine, class OnOverflow>
  void split(std::string_view bytes, OnLine&& on_line, OnOverflow&& on_overflow);

  std::size_t buffered() const { return buffer_.size(); }

 private:
  // Appends one piece of a line (no line feed) to the buffer, dropping
  // carriage returns and whatever goes past the cap; true when something
  // had to be cut for the first time in this line.
  bool collect(std::string_view piece);

  template <class OnLine>
  void emit(std::string_view raw, OnLine&& on_line);

  std::string buffer_;
  std::string text_;  // reused for lines that are not plain ASCII
  bool cut_ = false;
};

template <class OnLine, class OnOverflow>
void LineSplitter::split(std::string_view bytes, OnLine&& on_line, OnOverflow&& on_overflow) {
  while (!bytes.empty()) {
    const void* lf = std::memchr(bytes.data(), '\n', bytes.size());
    if (!lf) {
      if (collect(bytes)) on_overflow();
      return;
    }
    const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(lf) - bytes.data());
    const std::string_view piece = bytes.substr(0, end);
    bytes.remove_prefix(end + 1);
    // The common case, a whole line inside one read, needs no copy.
    if (buffer_.empty() && !cut_ && piece.size() <= kMaxLine &&
        std::memchr(piece.data(), '\r', piece.size()) == nullptr) {
      emit(piece, on_line);
      continue;
    }
    if (collect(piece)) on_overflow();
    emit(buffer_, on_line);
    buffer_.clear();
    cut_ = false;
  }
}

template <class OnLine>
void LineSplitter::emit(std::string_view raw, OnLine&& on_line) {
  bool ascii = true;
  for (const char c : raw) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  std::string_view text = raw;
  if (!ascii) {
    text_.clear();
    base::append_utf8_lossy(raw, text_);
    text = text_;
  }
  const std::string_view line = i18n::trim(text);
  if (!line.empty()) on_line(line);
}

}  // namespace vemro::machine
