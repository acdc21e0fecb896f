#include "net/utf8_lossy.hpp"

#include <cstdint>

namespace vemro::net {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct LeadRule {
  int continuations;        // bytes that follow the lead
  std::uint8_t second_low;  // allowed range of the byte after the lead
  std::uint8_t second_high;
};

// Zero continuations: not a lead byte. The narrowed second-byte ranges
// exclude overlong forms, surrogates and values above U+10FFFF.
LeadRule rule_for(std::uint8_t lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return {1, 0x80, 0xBF};
  if (lead == 0xE0) return {2, 0xA0, 0xBF};
  if (lead == 0xED) return {2, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {2, 0x80, 0xBF};
  if (lead == 0xF0) return {3, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return {3, 0x80, 0xBF};
  if (lead == 0xF4) return {3, 0x80, 0x8F};
  return {0, 0, 0};
}

struct Sequence {
  std::size_t end;  // one past the sequence, or past the longest valid start of one
  bool valid;
};

// The sequence that starts at `i`: a valid character, or else the longest
// start of one (at least one byte), which counts as one invalid sequence.
Sequence sequence_at(std::string_view bytes, std::size_t i) {
  const auto lead = static_cast<std::uint8_t>(bytes[i]);
  if (lead < 0x80) return {i + 1, true};
  const LeadRule rule = rule_for(lead);
  std::size_t end = i + 1;
  int valid = 0;
  while (valid < rule.continuations && end < bytes.size()) {
    const auto next = static_cast<std::uint8_t>(bytes[end]);
    const bool fits =
        valid == 0 ? next >= rule.second_low && next <= rule.second_high : next >= 0x80 && next <= 0xBF;
    if (!fits) break;
    ++valid;
    ++end;
  }
  return {end, rule.continuations > 0 && valid == rule.continuations};
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Sequence sequence = sequence_at(bytes, i);
    if (sequence.valid) {
      text.append(bytes.substr(i, sequence.end - i));
    } else {
      text.append(kReplacement);
    }
    i = sequence.end;
  }
  return text;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    if (static_cast<std::uint8_t>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const Sequence sequence = sequence_at(bytes, i);
    if (!sequence.valid) return false;
    i = sequence.end;
  }
  return true;
}

}  // namespace vemro::net
