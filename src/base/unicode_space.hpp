#pragma once

#include <cstddef>
#include <string_view>

// Unicode white space (the White_Space property): U+0009..U+000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000. User texts are trimmed of it and G-code readers skip it.
namespace vemro::base {

constexpr bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

constexpr bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The bytes of a white space character above ASCII at the start (or the
// end) of a UTF-8 text; 0 when none is there.
std::size_t wide_space_length_at_start(std::string_view text);
std::size_t wide_space_length_at_end(std::string_view text);

// The bytes of the white space character at the start (or the end) of a
// UTF-8 text; 0 when none is there. ASCII is decided inline: texts are
// trimmed on every line read, and nearly every byte is ASCII.
inline std::size_t space_length_at_start(std::string_view text) {
  if (text.empty()) return 0;
  const auto first = static_cast<unsigned char>(text.front());
  if (first < 0x80) return is_ascii_space(first) ? 1 : 0;
  return wide_space_length_at_start(text);
}
inline std::size_t space_length_at_end(std::string_view text) {
  if (text.empty()) return 0;
  const auto last = static_cast<unsigned char>(text.back());
  if (last < 0x80) return is_ascii_space(last) ? 1 : 0;
  return wide_space_length_at_end(text);
}

}  // namespace vemro::base
