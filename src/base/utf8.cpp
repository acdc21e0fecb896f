/*
 * Decodes, checks and cuts UTF-8 text. The lossy copy walks the bytes through utf8_sequence_at,
 * whose length is at least 1, so the walk advances over invalid bytes too; the validity check uses
 * the header's valid_utf8_length, which gives no code point. The two cutting functions do not
 * validate: they only look for continuation bytes.
 */
#include "base/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace vemro::base {

Utf8Sequence utf8_sequence_at(std::string_view bytes, std::size_t at) {
  const auto lead = static_cast<std::uint8_t>(bytes[at]);
  if (lead < 0x80) return {1, true, lead};
  const Utf8Lead rule = utf8_lead(lead);
  // Keeps the lead's payload bits: 0xE2 has 2 continuations, so the mask is 0x0F and leaves 2; E2
  // 82 AC then gives 0x20AC.
  char32_t code = lead & (0x3F >> rule.continuations);
  std::size_t length = 1;
  while (length <= rule.continuations && at + length < bytes.size()) {
    const auto next = static_cast<std::uint8_t>(bytes[at + length]);
    const bool fits = length == 1 ? next >= rule.second_low && next <= rule.second_high : next >= 0x80 && next <= 0xBF;
    // The byte that does not fit is left for the next sequence: E2 82 41 gives an invalid length
    // of 2, and 41 is read again as "A".
    if (!fits) break;
    code = (code << 6) | (next & 0x3F);
    ++length;
  }
  const bool valid = rule.continuations > 0 && length == std::size_t{1} + rule.continuations;
  return {length, valid, valid ? code : 0};
}

void append_utf8_lossy(std::string_view bytes, std::string& out) {
  for (std::size_t i = 0; i < bytes.size();) {
    if (static_cast<std::uint8_t>(bytes[i]) < 0x80) {
      out.push_back(bytes[i++]);
      continue;
    }
    const Utf8Sequence sequence = utf8_sequence_at(bytes, i);
    if (sequence.valid) {
      out.append(bytes.substr(i, sequence.length));
    } else {
      out.append(kReplacementCharacter);
    }
    i += sequence.length;
  }
}

std::string utf8_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  append_utf8_lossy(bytes, text);
  return text;
}

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    // Eight ASCII bytes at a time: heads and bodies are mostly ASCII, and
    // every byte of them is checked.
    std::uint64_t word;
    if (end - p >= 8 && (std::memcpy(&word, p, 8), (word & 0x8080808080808080u) == 0)) {
      p += 8;
      continue;
    }
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const std::size_t length = valid_utf8_length(p, end);
    if (length == 0) return false;
    p += length;
  }
  return true;
}

std::string_view first_characters(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The start of character count + 1 is where the text is cut, so trailing continuation bytes
    // stay with their character.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && seen++ == count) return text.substr(0, i);
  }
  return text;
}

std::string_view first_bytes(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  // text[end] is the first byte left out: C3 A9 cut at 1 would split the character, so the cut
  // moves back to 0.
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace vemro::base
