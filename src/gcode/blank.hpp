#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "i18n/trim.hpp"

// Unicode white space as the G-code readers skip it, with plain ASCII decided
// inline: these run on every byte of a job, and nearly every byte is ASCII.
namespace vemro::gcode {

inline bool ascii_blank(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Length of the white space that starts at `at` (0 when none).
inline size_t blank_run(std::string_view text, size_t at) {
  const auto c = static_cast<unsigned char>(text[at]);
  if (c < 0x80) return ascii_blank(c) ? 1 : 0;
  const std::string_view rest = text.substr(at);
  return rest.size() - i18n::trim_start(rest).size();
}

// i18n::trim, without its table lookups when both ends are plain ASCII.
inline std::string_view trim_blanks(std::string_view text) {
  if (text.empty()) return text;
  const auto first = static_cast<unsigned char>(text.front());
  const auto last = static_cast<unsigned char>(text.back());
  if (first < 0x80 && last < 0x80) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && ascii_blank(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && ascii_blank(static_cast<unsigned char>(text[end - 1]))) --end;
    text = text.substr(begin, end - begin);
    if (text.empty()) return text;
    if (static_cast<unsigned char>(text.front()) < 0x80 && static_cast<unsigned char>(text.back()) < 0x80) {
      return text;
    }
  }
  return i18n::trim(text);
}

// The text as a controller's word reader takes it: every blank gone, letters
// in upper case.
inline std::string compact(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    if (const size_t blank = blank_run(text, at); blank > 0) {
      at += blank;
      continue;
    }
    const char c = text[at++];
    out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

}  // namespace vemro::gcode
