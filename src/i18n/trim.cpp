/*
 * Cuts one white space character per step, by its full length in bytes; the views returned point
 * into the caller's text and live no longer than it.
 */
#include "i18n/trim.hpp"

#include "base/unicode_space.hpp"

namespace vemro::i18n {

std::string_view trim_start(std::string_view text) {
  while (const std::size_t n = base::space_length_at_start(text)) text.remove_prefix(n);
  return text;
}

std::string_view trim_end(std::string_view text) {
  while (const std::size_t n = base::space_length_at_end(text)) text.remove_suffix(n);
  return text;
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

}  // namespace vemro::i18n
