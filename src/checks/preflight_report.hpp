#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "checks/keepout_verdict.hpp"
#include "checks/preflight_position.hpp"
#include "gcode/axes.hpp"

namespace vemro::preflight {

enum class Severity : uint8_t { Blocking = 0, Warning = 1 };

struct PreflightFinding {
  std::optional<uint64_t> line;  // 1-based; none for findings about the whole job
  std::string message;           // in the language of the dry run's moment
  Severity severity = Severity::Blocking;

  bool is_blocking() const { return severity == Severity::Blocking; }
  bool is_warning() const { return severity == Severity::Warning; }
  bool operator==(const PreflightFinding&) const = default;
};

// A box widened axis by axis. An axis never widened keeps infinite bounds
// until the report is finished, when bounds that are not finite become 0.
struct JobBounds {
  bool known = false;
  machine::Axes min{kEmptyMin, kEmptyMin, kEmptyMin};
  machine::Axes max{kEmptyMax, kEmptyMax, kEmptyMax};

  void include(int axis, double value) {
    known = true;
    if (value < min[axis]) min[axis] = value;
    if (value > max[axis]) max[axis] = value;
  }
  bool operator==(const JobBounds&) const = default;

  static constexpr double kEmptyMin = std::numeric_limits<double>::infinity();
  static constexpr double kEmptyMax = -std::numeric_limits<double>::infinity();
};

// Which findings a report holds, by text and severity, so that a job with
// many distinct findings (a binary file sent as G-code) is still checked in
// one linear pass. It indexes lazily whatever the list holds.
class FindingIndex {
 public:
  // True when `findings` holds this text with this severity.
  bool contains(const std::vector<PreflightFinding>& findings, Severity severity, const std::string& message);

 private:
  std::unordered_multimap<size_t, size_t> by_hash_;  // hash -> position in the list
  size_t indexed_ = 0;
};

struct PreflightReport {
  JobBounds work_bounds;     // programmed targets, work coordinates
  JobBounds machine_bounds;  // start and end of moves, machine coordinates
  keepout::KeepOutVerdict keep_out;
  TrackedPosition end_position;  // machine position after the last line
  std::vector<PreflightFinding> findings;
  uint64_t tool_changes = 0;  // lines holding an M6
  // Some line runs in incremental distances (G91), the start's mode included.
  bool incremental_distances = false;

  // Adds a finding unless one with the same text and severity is held: a
  // problem that recurs is reported once, at its first line.
  void push_unique(Severity severity, std::optional<uint64_t> line, std::string message);
  // No finding is blocking.
  bool ok() const;

  FindingIndex finding_index;  // for push_unique
};

}  // namespace vemro::preflight
