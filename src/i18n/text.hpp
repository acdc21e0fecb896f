#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "i18n/language.hpp"

// A user text is written once in each language, side by side at its place
// of use; the flag of the moment picks one.
namespace vemro::i18n {

inline std::string_view text(std::string_view french, std::string_view english) {
  return is_english() ? english : french;
}

// The same text as a string of its own, for the places that keep it.
inline std::string text_string(std::string_view french, std::string_view english) {
  return std::string(text(french, english));
}

// Both patterns are checked against the arguments at compile time.
template <class... Args>
std::string format(fmt::format_string<Args...> french, fmt::format_string<Args...> english, Args&&... args) {
  return fmt::format(is_english() ? english : french, std::forward<Args>(args)...);
}

// A French and an English text side by side, as the catalogue holds them.
struct Bilingual {
  std::string fr;
  std::string en;
  const std::string& pick() const { return is_english() ? en : fr; }
  bool operator==(const Bilingual&) const = default;
};

}  // namespace vemro::i18n
