/*
 * Gathers a dry run's findings without repeats and tells whether one of them blocks the job;
 * before each push the index catches up with the list, so entries appended directly are seen too.
 */
#include "checks/preflight_report.hpp"

#include <algorithm>
#include <functional>

namespace vemro::preflight {
namespace {

size_t finding_hash(Severity severity, const std::string& message) {
  return std::hash<std::string>{}(message) ^ static_cast<size_t>(severity);
}

}  // namespace

bool FindingIndex::contains(const std::vector<PreflightFinding>& findings, Severity severity,
                            const std::string& message) {
  // A shrunken list may leave stored positions past its end, so the index starts again from
  // nothing.
  if (indexed_ > findings.size()) {
    by_hash_.clear();
    indexed_ = 0;
  }
  for (; indexed_ < findings.size(); ++indexed_) {
    by_hash_.emplace(finding_hash(findings[indexed_].severity, findings[indexed_].message), indexed_);
  }
  const auto [first, last] = by_hash_.equal_range(finding_hash(severity, message));
  // Different texts can share a hash, so the finding itself decides.
  return std::any_of(first, last, [&](const auto& entry) {
    const PreflightFinding& f = findings[entry.second];
    return f.severity == severity && f.message == message;
  });
}

void PreflightReport::push_unique(Severity severity, std::optional<uint64_t> line, std::string message) {
  if (finding_index.contains(findings, severity, message)) return;
  findings.push_back(PreflightFinding{line, std::move(message), severity});
}

bool PreflightReport::ok() const {
  return std::none_of(findings.begin(), findings.end(), [](const PreflightFinding& f) { return f.is_blocking(); });
}

}  // namespace vemro::preflight
