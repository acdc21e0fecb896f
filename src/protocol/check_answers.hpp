#pragma once

#include <array>
#include <cstdint>
#include <span>

#include <nlohmann/json_fwd.hpp>

namespace vemro::preflight {
struct PreflightReport;
}
namespace vemro::machine {
struct JobStartReport;
}

// The answers that check a job before and as it starts, and the toolpath of
// a simulated machine.
namespace vemro::preflight {

// The dry run's answer: {"ok": no finding blocks, "tool_changes",
// "findings": [{"severity": "blocking" | "warning", "line", "message"}],
// "zones": {"verdict": "violation" | "unverifiable" | "clear" | "none",
// "active", "off", "assumed_radius", "problem"}}.
nlohmann::json write_reply(const PreflightReport& report);

}  // namespace vemro::preflight

namespace vemro::vue {

// One recorded move of a simulated machine: start X, Y, Z, end X, Y, Z and
// the kind of move (0 rapid, 1 feed, 2 jog, 3 probe, 4 homing).
struct TraceSegment {
  std::array<double, 3> from{};
  std::array<double, 3> to{};
  std::uint8_t kind = 0;
};

// {"segments": seven numbers per segment from index `from` on, "next": the
// number recorded}. `kept` holds the recorded segments from index `first`
// on (a long run keeps only its latest ones).
nlohmann::json trace_json(std::uint64_t first, std::span<const TraceSegment> kept, std::uint64_t from);

// {"lines", "stops", "warnings": [message, ...]} of a started job.
nlohmann::json job_stops_json(const machine::JobStartReport& report);

}  // namespace vemro::vue
