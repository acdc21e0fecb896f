/*
 * Tracks which startup queries still wait for an answer, were refused, or have ever been answered.
 * The three bit sets share one numbering, kLines first and then kFluidNcHomingReads, which
 * index_of() and line_at() translate in opposite directions and must keep alike.
 */
#include "machine/startup_queries.hpp"

#include <algorithm>
#include <optional>

namespace vemro::machine {

namespace {

// The place of `line` among kLines, then kFluidNcHomingReads.
std::optional<std::size_t> index_of(std::string_view line) {
  const auto& lines = StartupQueries::kLines;
  const auto& reads = StartupQueries::kFluidNcHomingReads;
  if (const auto found = std::find(lines.begin(), lines.end(), line); found != lines.end()) {
    return static_cast<std::size_t>(found - lines.begin());
  }
  if (const auto found = std::find(reads.begin(), reads.end(), line); found != reads.end()) {
    return lines.size() + static_cast<std::size_t>(found - reads.begin());
  }
  return std::nullopt;
}

std::string_view line_at(std::size_t index) {
  const auto& lines = StartupQueries::kLines;
  return index < lines.size() ? lines[index] : StartupQueries::kFluidNcHomingReads[index - lines.size()];
}

}  // namespace

bool StartupQueries::answered(std::string_view line, bool busy) {
  const auto index = index_of(line);
  // A line outside both lists, or one already answered, is left to the caller.
  if (!index || !unanswered_.test(*index)) return false;
  if (busy) {
    // The query stays unanswered, so a repeat of it can still be matched later.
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
  for (std::size_t i = 0; i < kAll; ++i) {
    if (refused_.test(i)) lines.push_back(line_at(i));
  }
  // Clearing the set hands each refusal out once; a further busy answer sets it again.
  refused_.reset();
  return lines;
}

}  // namespace vemro::machine
