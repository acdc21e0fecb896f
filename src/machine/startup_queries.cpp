#include "machine/startup_queries.hpp"

#include <algorithm>

namespace vemro::machine {

void StartupQueries::answered(std::string_view line, bool busy) {
  const auto found = std::find(kLines.begin(), kLines.end(), line);
  if (found == kLines.end()) return;
  const auto index = static_cast<std::size_t>(found - kLines.begin());
  if (!unanswered_.test(index)) return;
  if (busy) {
    refused_.set(index);
  } else {
    unanswered_.reset(index);
  }
}

std::vector<std::string_view> StartupQueries::take_refused() {
  std::vector<std::string_view> lines;
  for (std::size_t i = 0; i < kLines.size(); ++i) {
    if (refused_.test(i)) lines.push_back(kLines[i]);
  }
  refused_.reset();
  return lines;
}

}  // namespace vemro::machine
