#pragma once

#include <cstdint>
#include <span>

#include <nlohmann/json_fwd.hpp>

#include "link/simulated_machine.hpp"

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

// One recorded move of a simulated machine, as Link::trace_since gives it.
using TraceSegment = link::TraceSegment;

// {"segments": seven numbers per segment from index `from` on, "next": the
// number recorded}. `kept` holds the recorded segments from index `first`
// on (a long run keeps only its latest ones).
nlohmann::json trace_json(std::uint64_t first, std::span<const TraceSegment> kept, std::uint64_t from);

// {"lines", "stops", "warnings": [message, ...]} of a started job.
nlohmann::json job_stops_json(const machine::JobStartReport& report);

}  // namespace vemro::vue
