#include "i18n/language.hpp"

#include "i18n/trim.hpp"

namespace vemro::i18n {

std::atomic<bool> ENGLISH{false};

bool code_is_english(std::string_view code) {
  std::string_view t = trim(code);
  if (t.size() < 2) return false;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(t[0]) == 'e' && lower(t[1]) == 'n';
}

void set_language(std::string_view code) {
  ENGLISH.store(code_is_english(code), std::memory_order_relaxed);
  profiles::set_language(code);
}

}  // namespace vemro::i18n

namespace vemro::profiles {

std::atomic<bool> ENGLISH{false};

void set_language(std::string_view code) {
  ENGLISH.store(i18n::code_is_english(code), std::memory_order_relaxed);
}

}  // namespace vemro::profiles
