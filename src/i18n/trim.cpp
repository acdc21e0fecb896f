#include "i18n/trim.hpp"

#include <array>

namespace vemro::i18n {
namespace {

// The UTF-8 forms of the white space code points above ASCII.
constexpr std::array<std::string_view, 17> kWideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
};
constexpr std::array<std::string_view, 2> kMoreWideSpaces = {"\xE2\x81\x9F", "\xE3\x80\x80"};

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Length of the white space sequence at the start (or end) of `t`, 0 if none.
size_t space_at_start(std::string_view t) {
  if (t.empty()) return 0;
  if (ascii_space(t[0])) return 1;
  if (static_cast<unsigned char>(t[0]) < 0x80) return 0;  // plain ASCII: no wide space starts here
  for (auto s : kWideSpaces) if (t.starts_with(s)) return s.size();
  for (auto s : kMoreWideSpaces) if (t.starts_with(s)) return s.size();
  return 0;
}

size_t space_at_end(std::string_view t) {
  if (t.empty()) return 0;
  if (ascii_space(t.back())) return 1;
  if (static_cast<unsigned char>(t.back()) < 0x80) return 0;
  for (auto s : kWideSpaces) if (t.ends_with(s)) return s.size();
  for (auto s : kMoreWideSpaces) if (t.ends_with(s)) return s.size();
  return 0;
}

}  // namespace

std::string_view trim_start(std::string_view text) {
  while (size_t n = space_at_start(text)) text.remove_prefix(n);
  return text;
}

std::string_view trim_end(std::string_view text) {
  while (size_t n = space_at_end(text)) text.remove_suffix(n);
  return text;
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

}  // namespace vemro::i18n
