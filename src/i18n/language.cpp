/*
 * Sets the language flags of both modules from one code. The stores are relaxed and separate, so a
 * reader on another thread may briefly see one changed and not yet the other.
 */
#include "i18n/language.hpp"

#include "base/ascii_case.hpp"
#include "i18n/trim.hpp"

namespace vemro::i18n {

std::atomic<bool> ENGLISH{false};

bool code_is_english(std::string_view code) { return base::starts_with_ignoring_ascii_case(trim(code), "en"); }

void set_language(std::string_view code) {
  ENGLISH.store(code_is_english(code), std::memory_order_relaxed);
  profiles::set_language(code);
}

}  // namespace vemro::i18n

namespace vemro::profiles {

std::atomic<bool> ENGLISH{false};

void set_language(std::string_view code) { ENGLISH.store(i18n::code_is_english(code), std::memory_order_relaxed); }

}  // namespace vemro::profiles
