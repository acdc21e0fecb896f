#pragma once

#include <string_view>

#include "i18n/language.hpp"

namespace vemro::testing {

// Sets the language for one test and gives the previous one back after it,
// so that tests do not depend on the order in which they run.
class LanguageScope {
 public:
  explicit LanguageScope(std::string_view code) : was_english_(i18n::is_english()) { i18n::set_language(code); }
  ~LanguageScope() { i18n::set_language(was_english_ ? "en" : "fr"); }
  LanguageScope(const LanguageScope&) = delete;
  LanguageScope& operator=(const LanguageScope&) = delete;

 private:
  bool was_english_;
};

}  // namespace vemro::testing
