#include "base/control_text.hpp"

namespace vemro::base {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length in bytes of the control character at the start of `text`, 0 when
// none starts there.
std::size_t control_at(std::string_view text) {
  const auto first = static_cast<unsigned char>(text[0]);
  if (first < 0x20 || first == 0x7F) return 1;
  if (first == 0xC2 && text.size() > 1) {
    const auto second = static_cast<unsigned char>(text[1]);
    if (second >= 0x80 && second <= 0x9F) return 2;  // C1 controls
  }
  return 0;
}

}  // namespace

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (control_at(text.substr(i)) != 0) return true;
  }
  return false;
}

std::string replace_control_characters(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t length = control_at(text.substr(i))) {
      clean.append(kReplacement);
      i += length;
    } else {
      clean.push_back(text[i++]);
    }
  }
  return clean;
}

}  // namespace vemro::base
