#include "machine/receive_path.hpp"

#include <algorithm>

namespace vemro::machine {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool in_range(unsigned char byte, unsigned char low, unsigned char high) {
  return byte >= low && byte <= high;
}

}  // namespace

void append_utf8_lossy(std::string_view bytes, std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char lead = p[i];
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    // The length of the sequence and the range allowed for its second byte
    // (the later bytes are always 0x80..0xBF).
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (in_range(lead, 0xC2, 0xDF)) {
      length = 2;
    } else if (lead == 0xE0) {
      length = 3, low = 0xA0;
    } else if (in_range(lead, 0xE1, 0xEC) || in_range(lead, 0xEE, 0xEF)) {
      length = 3;
    } else if (lead == 0xED) {
      length = 3, high = 0x9F;
    } else if (lead == 0xF0) {
      length = 4, low = 0x90;
    } else if (in_range(lead, 0xF1, 0xF3)) {
      length = 4;
    } else if (lead == 0xF4) {
      length = 4, high = 0x8F;
    }
    if (length == 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    // Count the bytes that continue the sequence validly; a short sequence
    // is replaced as one maximal invalid part.
    std::size_t valid = 1;
    while (valid < length && i + valid < n) {
      const unsigned char next = p[i + valid];
      const bool ok = valid == 1 ? in_range(next, low, high) : in_range(next, 0x80, 0xBF);
      if (!ok) break;
      ++valid;
    }
    if (valid == length) {
      out.append(bytes.data() + i, length);
    } else {
      out.append(kReplacement);
    }
    i += valid;
  }
}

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
  if (!dropped || cut_) return false;
  cut_ = true;
  return true;
}

}  // namespace vemro::machine
