#pragma once

#include <algorithm>
#include <string_view>
#include <vector>

#include "i18n/trim.hpp"

// How the simulated boards read text: a command's words, and the core's
// output line by line.
namespace vemro::virt {

// The words of a command, separated by spaces and tabs.
inline std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t start = text.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) break;
    const std::size_t end = std::min(text.find_first_of(" \t", start), text.size());
    words.push_back(text.substr(start, end - start));
    at = end;
  }
  return words;
}

// Calls `line` with every non-empty line of `text`, trimmed.
template <class LineFn>
void for_each_line(std::string_view text, LineFn&& line) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view trimmed = i18n::trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!trimmed.empty()) line(trimmed);
  }
}

}  // namespace vemro::virt
