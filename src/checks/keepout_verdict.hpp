#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gcode/axes.hpp"

namespace vemro::keepout {

// Which list a zone comes from: the machine profile's zones are fixed in
// machine coordinates, the project's are drawn relative to the work zero.
enum class ZoneKind : uint8_t { Machine = 0, Project = 1 };

// Why a check cannot vouch for some motion. A doubt blocks a job as surely
// as a violation does.
enum class DoubtKind : uint8_t {
  MachineNotHomed = 0,    // machine zones on, machine not homed
  PositionUnknown = 1,    // tool position unknown at a move (or over a zone with unknown Z)
  OffsetUntrusted = 2,    // project zones on, work offset cannot be trusted
  ProjectNotHomed = 3,    // project zones on, homing enabled, machine not homed
  ZeroNotSet = 4,         // project zones on, the work zero of some axis never set
  HeightUnconfirmed = 5,  // a move reaches a zone whose top cannot be placed
  TipUnknown = 6,         // a move passes over a zone while the tip height is unknown
  NotUnderstood = 7,      // a line the check does not understand
  UnknownPath = 8,        // a line moves along a path the check does not know
};

struct KeepOutDoubt {
  std::optional<uint64_t> line;  // 1-based job line
  std::string message;
  DoubtKind kind = DoubtKind::PositionUnknown;
  bool operator==(const KeepOutDoubt&) const = default;
};

struct KeepOutViolation {
  std::optional<uint64_t> line;
  bool point_in_work = false;  // the reference was usable: work_point is meaningful
  machine::Axes work_point{};  // contact point minus the reference
  std::optional<double> top;   // the zone's top
  std::string label;
  std::string message;
  std::optional<std::string> operation;  // the operation under way at that line
  machine::Axes machine_point{};
  ZoneKind zone_kind = ZoneKind::Machine;
  bool operator==(const KeepOutViolation&) const = default;
};

// What a keep-out check leaves of a job. Empty (no radius, no lists,
// `active` 0) when no zone is on.
struct KeepOutVerdict {
  enum class Outcome : uint8_t { Violation, Unverifiable, None, Clear };

  std::optional<double> assumed_radius;  // an unknown tool was assumed this wide
  std::vector<std::string> off;          // labels of the zones that are off
  std::vector<KeepOutViolation> violations;
  std::vector<KeepOutDoubt> doubts;
  uint64_t active = 0;  // zones that are on, placed or not

  // Violation, else unverifiable (a doubt), else none (no zone on), else clear.
  Outcome outcome() const {
    if (!violations.empty()) return Outcome::Violation;
    if (!doubts.empty()) return Outcome::Unverifiable;
    return active == 0 ? Outcome::None : Outcome::Clear;
  }
  // The message of the first violation, else of the first doubt.
  std::optional<std::string> problem() const {
    if (!violations.empty()) return violations.front().message;
    if (!doubts.empty()) return doubts.front().message;
    return std::nullopt;
  }
  bool operator==(const KeepOutVerdict&) const = default;
};

// "violation", "unverifiable", "none", "clear".
constexpr std::string_view outcome_word(KeepOutVerdict::Outcome outcome) {
  switch (outcome) {
    case KeepOutVerdict::Outcome::Violation: return "violation";
    case KeepOutVerdict::Outcome::Unverifiable: return "unverifiable";
    case KeepOutVerdict::Outcome::None: return "none";
    case KeepOutVerdict::Outcome::Clear: return "clear";
  }
  return "none";
}

}  // namespace vemro::keepout
