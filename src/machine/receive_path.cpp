/*
 * Appends a line's pieces to the capped buffer and signals its first loss.
 */
#include "machine/receive_path.hpp"

#include <algorithm>

namespace vemro::machine {

bool LineSplitter::collect(std::string_view piece) {
  const std::size_t room = kMaxLine - std::min(buffer_.size(), kMaxLine);
  std::size_t kept = 0;
  bool dropped = false;
  for (const char c : piece) {
    if (c == '\r') continue;
    if (kept == room) {
      dropped = true;
      break;
    }
    buffer_.push_back(c);
    ++kept;
  }
  // cut_ stays set until split() ends the line, so later losses stay silent.
  if (!dropped || cut_) return false;
  cut_ = true;
  return true;
}

}  // namespace vemro::machine
