#include "machine/startup_queries.hpp"

#include <algorithm>
#include <optional>

namespace vemro::machine {

namespace {

std::optional<std::size_t> index_of(std::string_view line) {
  const auto found = std::find(StartupQueries::kLines.begin(), StartupQueries::kLines.end(), line);
  if (found == StartupQueries::kLines.end()) return std::nullopt;
  return static_cast<std::size_t>(found - StartupQueries::kLines.begin());
}

}  // namespace

bool StartupQueries::answered(std::string_view line, bool busy) {
  const auto index = index_of(line);
  if (!index || !unanswered_.test(*index)) return false;
  if (busy) {
    refused_.set(*index);
  } else {
    unanswered_.reset(*index);
    ever_answered_.set(*index);
  }
  return true;
}

bool StartupQueries::ever_answered(std::string_view line) const {
  const auto index = index_of(line);
  return index && ever_answered_.test(*index);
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
