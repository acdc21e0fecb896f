/*
 * Matches the white space characters above ASCII at one end of a text by comparing that end with
 * each entry of a table. The header's inline functions come here only when the byte at that end is
 * 0x80 or above.
 */
#include "base/unicode_space.hpp"

#include <array>

namespace vemro::base {

namespace {

// The UTF-8 forms of the white space characters above ASCII.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

}  // namespace

std::size_t wide_space_length_at_start(std::string_view text) {
  // No entry starts or ends another, so the table's order does not matter.
  for (const auto space : kWideSpaces) {
    if (text.starts_with(space)) return space.size();
  }
  return 0;
}

std::size_t wide_space_length_at_end(std::string_view text) {
  for (const auto space : kWideSpaces) {
    if (text.ends_with(space)) return space.size();
  }
  return 0;
}

}  // namespace vemro::base
