/*
 * Turns the gaps between ticks into machine and spindle milliseconds, and hands them over as
 * seconds in one AddTime when a flush is due. A flush empties both sums before the write and
 * refills them if it fails, so no time is counted twice or dropped.
 */
#include "usage/usage_accumulator.hpp"

#include <algorithm>
#include <utility>

#include "usage/counter_store.hpp"

namespace vemro::usage {

UsageAccumulator UsageAccumulator::for_session(const std::optional<std::filesystem::path>& counter_file,
                                               bool virtual_machine) {
  if (!counter_file || virtual_machine) return {};
  return UsageAccumulator(*counter_file);
}

void UsageAccumulator::tick(std::uint64_t now_ms, bool busy, bool turning) {
  if (state_ == State::Off) return;
  if (state_ == State::Ticking) {
    const std::uint64_t delta = now_ms > last_tick_ms_ ? std::min(now_ms - last_tick_ms_, kMaxStepMs) : 0;
    if (busy) machine_ms_ += delta;
    if (turning) spindle_ms_ += delta;
  }
  last_tick_ms_ = now_ms;
  state_ = State::Ticking;
}

std::optional<std::string> UsageAccumulator::flush(std::uint64_t now_ms, bool final) {
  if (state_ == State::Off) return std::nullopt;
  // The comparison comes first because the subtraction is unsigned: after a clock went back it
  // would wrap and look due.
  const bool due = final || (now_ms >= last_flush_ms_ && now_ms - last_flush_ms_ >= kFlushEveryMs);
  if (!due || (machine_ms_ == 0 && spindle_ms_ == 0)) return std::nullopt;
  // Set before the outcome is known, so a failed write waits another 30 s unless `final`.
  last_flush_ms_ = now_ms;
  const std::uint64_t machine_ms = std::exchange(machine_ms_, 0);
  const std::uint64_t spindle_ms = std::exchange(spindle_ms_, 0);
  auto saved =
      apply_and_save(path_, AddTime{static_cast<double>(machine_ms) / 1000, static_cast<double>(spindle_ms) / 1000});
  if (!saved) {
    // The exact milliseconds go back, to leave with the next write.
    machine_ms_ += machine_ms;
    spindle_ms_ += spindle_ms;
    return std::move(saved.error());
  }
  return std::move(saved->notice);
}

}  // namespace vemro::usage
