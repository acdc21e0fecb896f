/*
 * Turns text into percent-encoded form and back. Both public decoders share one pass that differs
 * only in how it treats '+'; it collects raw bytes first and repairs them as UTF-8 at the end.
 * Encoding works byte by byte, so a multi-byte character becomes several escapes.
 */
#include "net/percent_coding.hpp"

#include <cstdint>

#include "base/utf8.hpp"

namespace vemro::net::http {

namespace {

bool is_unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode(std::string_view text, bool plus_is_space) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plus_is_space) {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      // Both digits were checked above, so the value stays within 0 to 255: "%2F" gives 2 * 16 +
      // 15 = 47, a slash.
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  // The repair waits until every escape is decoded, since one character may be spread over
  // several, as in "%C3%A9".
  return base::utf8_lossy(bytes);
}

}  // namespace

std::string percent_encode(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size());
  for (const char c : text) {
    if (is_unreserved(c)) {
      encoded.push_back(c);
      continue;
    }
    // Unsigned, so that a byte from 0x80 up gives table indexes of 0 to 15 and not a negative one.
    const auto byte = static_cast<std::uint8_t>(c);
    encoded.push_back('%');
    encoded.push_back(kDigits[byte >> 4]);
    encoded.push_back(kDigits[byte & 0x0F]);
  }
  return encoded;
}

std::string percent_decode(std::string_view text) { return decode(text, true); }

std::string percent_decode_keep_plus(std::string_view text) { return decode(text, false); }

}  // namespace vemro::net::http
