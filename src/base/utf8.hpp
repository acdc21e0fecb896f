#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// UTF-8 as the program reads it from peers and files: no overlong form, no
// surrogate, nothing above U+10FFFF. Where bytes are not valid, each
// invalid sequence (the longest start of a valid one, or else one byte)
// counts once: as one U+FFFD in a lossy copy, as one error in a check.
namespace vemro::base {

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// What a lead byte (0x80 and above) starts: how many bytes follow it, and
// the range allowed for the first of them (the later ones are always
// 0x80..0xBF). No byte follows a byte that cannot lead.
struct Utf8Lead {
  std::uint8_t continuations = 0;
  std::uint8_t second_low = 0x80;
  std::uint8_t second_high = 0xBF;
};

constexpr Utf8Lead utf8_lead(std::uint8_t lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return {1, 0x80, 0xBF};
  if (lead == 0xE0) return {2, 0xA0, 0xBF};  // no overlong forms
  if (lead == 0xED) return {2, 0x80, 0x9F};  // no surrogates
  if (lead >= 0xE1 && lead <= 0xEF) return {2, 0x80, 0xBF};
  if (lead == 0xF0) return {3, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return {3, 0x80, 0xBF};
  if (lead == 0xF4) return {3, 0x80, 0x8F};  // nothing above U+10FFFF
  return {0, 0, 0};
}

// The length of the valid character at `p` (a byte >= 0x80, before `end`),
// or 0 when none starts there. Inline: the JSON reader runs it on every
// multi-byte character of a job.
inline std::size_t valid_utf8_length(const unsigned char* p, const unsigned char* end) {
  const Utf8Lead lead = utf8_lead(*p);
  const std::size_t length = std::size_t{1} + lead.continuations;
  if (lead.continuations == 0 || static_cast<std::size_t>(end - p) < length) return 0;
  if (p[1] < lead.second_low || p[1] > lead.second_high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  }
  return length;
}

// One character, or one invalid sequence, of a text.
struct Utf8Sequence {
  std::size_t length = 1;  // bytes; at least 1
  bool valid = true;
  char32_t code = 0;  // the code point when valid
};

// The sequence that starts at `at` (before the end of `bytes`).
Utf8Sequence utf8_sequence_at(std::string_view bytes, std::size_t at);

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// The same, appended to `out`.
void append_utf8_lossy(std::string_view bytes, std::string& out);

bool is_valid_utf8(std::string_view bytes);

// The first `count` characters of a text (each byte that is not a
// continuation byte starts one), the whole text when it holds no more.
std::string_view first_characters(std::string_view text, std::size_t count);
// The longest start of a text within `bytes` bytes that does not end
// inside a character.
std::string_view first_bytes(std::string_view text, std::size_t bytes);

}  // namespace vemro::base
