#pragma once

// The jobs of a random day: a zigzag cut of a few millimetres around where
// the tool stands, long enough at the simulated machine's speed (seconds)
// for the day to pause, resume, abort and stop it while it runs, some with
// a tool change early on, some with a keep-out zone of their own that
// they stay clear of.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "virtual/vec3.hpp"

namespace vemro::days {

// What the job's numbers are drawn from: one value in [0, n) per call.
class Draw {
 public:
  explicit Draw(std::uint32_t seed) : state_(seed * 2654435761u + 1) {}
  std::uint32_t below(std::uint32_t n) {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<std::uint32_t>((state_ >> 11) % n);
  }
  bool chance(std::uint32_t percent) { return below(100) < percent; }
  // A multiple of 1/8 from `low` to `high` eighths.
  double eighths(std::uint32_t low, std::uint32_t high) { return (low + below(high - low + 1)) / 8.0; }

 private:
  std::uint64_t state_;
};

struct DayJob {
  std::string gcode;
  // Where the program leaves the tool, in work coordinates: every move
  // names X, Y and Z in absolute distances, so a job that finishes ends
  // there whatever was jogged or zeroed at its stops.
  virt::Vec3 last_point{};
  bool tool_change = false;  // "T2 M6" a quarter of the way in
  // The keep-out zones sent with the job (work coordinates), or null.
  nlohmann::json project_zones;
};

// A job cut from the work position `work` (rounded to 1/8 mm) towards
// `towards` (+1 or -1 per axis, X and Y), with a vice behind it when
// `zoned`.
DayJob make_day_job(Draw& draw, bool zoned, const virt::Vec3& work, const virt::Vec3& towards);

}  // namespace vemro::days
