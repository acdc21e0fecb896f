/*
 * Serves lines, exact counts and whole streams out of one buffer in front of a socket. The unread
 * bytes are those from begin_ up to end_; readers use them up first and refill when none are left.
 * Socket reads all pass through receive, which keeps the byte count and the end-of-stream mark
 * true even when a large read bypasses the buffer.
 */
#include "net/buffered_reader.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "i18n/text.hpp"

namespace vemro::net {

BufferedReader::BufferedReader(platform::TcpStream stream, std::size_t capacity)
    : stream_(std::move(stream)), buffer_(capacity) {}

// A count of 0 is taken as the end of the stream, so `into` must not be empty. A failed read
// changes neither the count nor the mark.
IoResult<std::size_t> BufferedReader::receive(std::span<std::uint8_t> into) {
  auto count = stream_.read(into);
  if (!count) return count;
  received_ += *count;
  if (*count == 0) at_end_ = true;
  return count;
}

// To be called with nothing left unread, since the old bytes are given up. The window is emptied
// before the read, so a failure leaves no stale bytes behind.
IoResult<std::size_t> BufferedReader::fill() {
  begin_ = 0;
  end_ = 0;
  auto count = receive(buffer_);
  if (count) end_ = *count;
  return count;
}

IoResult<bool> BufferedReader::has_data() {
  if (available() > 0) return true;
  auto count = fill();
  if (!count) return std::unexpected(count.error());
  return *count > 0;
}

// When a read fails halfway, the bytes already appended stay in `out` and are gone from the
// buffer.
IoResult<std::size_t> BufferedReader::read_until_lf(std::string& out, std::size_t limit) {
  std::size_t taken = 0;
  while (taken < limit) {
    const auto more = has_data();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    // The search stops at the limit too: with a limit of 5 and "abcdefg\n" buffered, 5 bytes are
    // taken and the LF is not seen.
    const std::size_t span = std::min(available(), limit - taken);
    const auto* start = buffer_.data() + begin_;
    const auto* lf = static_cast<const std::uint8_t*>(std::memchr(start, '\n', span));
    const std::size_t step = lf != nullptr ? static_cast<std::size_t>(lf - start) + 1 : span;
    out.append(reinterpret_cast<const char*>(start), step);
    begin_ += step;
    taken += step;
    if (lf != nullptr) break;
  }
  return taken;
}

// With 100 bytes buffered, a capacity of 8192 and 10000 wanted, the 100 are copied first and the
// other 9900 are read straight into `out`. If that read brings 4000, the last 5900 are fewer than
// the capacity and go through the buffer.
IoResult<void> BufferedReader::read_exact(std::span<char> out) {
  while (!out.empty()) {
    if (available() == 0) {
      // A large rest goes straight to its place, not through the buffer.
      auto count = out.size() >= buffer_.size()
                       ? receive(std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size()))
                       : fill();
      if (!count) return std::unexpected(count.error());
      if (*count == 0) {
        return std::unexpected(
            IoError{IoKind::UnexpectedEof, i18n::text_string("connexion fermée avant la fin des données attendues",
                                                             "connection closed before the end of the expected data")});
      }
      // Bytes came, yet the buffer is still empty: they were read directly into `out`, so there is
      // nothing to copy.
      if (available() == 0) {
        out = out.subspan(*count);
        continue;
      }
    }
    const std::size_t step = std::min(available(), out.size());
    std::memcpy(out.data(), buffer_.data() + begin_, step);
    begin_ += step;
    out = out.subspan(step);
  }
  return {};
}

IoResult<void> BufferedReader::read_to_end(std::string& out, std::size_t limit) {
  std::size_t taken = 0;
  while (taken < limit) {
    const auto more = has_data();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    const std::size_t step = std::min(available(), limit - taken);
    out.append(reinterpret_cast<const char*>(buffer_.data() + begin_), step);
    begin_ += step;
    taken += step;
  }
  return {};
}

// With a zero time-out, TimedOut is the one good sign: the socket is open and silent. Data, the
// end of the stream or another error all give false. The fill loses nothing because the buffer is
// known to be empty, and the former time-out is put back whatever the outcome.
bool BufferedReader::idle_and_open() {
  if (available() > 0 || at_end_) return false;
  const std::uint32_t timeout = stream_.read_timeout();
  stream_.set_read_timeout(0);
  const auto count = fill();
  stream_.set_read_timeout(timeout);
  return !count && count.error().kind == IoKind::TimedOut;
}

std::vector<std::uint8_t> BufferedReader::take_buffered() {
  std::vector<std::uint8_t> rest(buffer_.begin() + static_cast<std::ptrdiff_t>(begin_),
                                 buffer_.begin() + static_cast<std::ptrdiff_t>(end_));
  begin_ = end_ = 0;
  return rest;
}

}  // namespace vemro::net
