#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "virtual/vec3.hpp"

// The tool-path trace that clients draw: one segment per finished (or cut
// short) block and arc segment. A virtual machine may run for days, so the
// trace keeps only its latest segments; every segment keeps the index it got
// when it was recorded, so that a reader asking from an index that has been
// trimmed away can tell.
namespace vemro::virt {

enum class TraceKind : uint8_t { Rapid = 0, Feed = 1, Jog = 2, Probe = 3, Homing = 4 };

struct TraceSegment {
  Vec3 from{};
  Vec3 to{};
  double rpm = 0;  // spindle speed when the segment was recorded
  TraceKind kind = TraceKind::Rapid;

  bool operator==(const TraceSegment&) const = default;
};

// What a reader gets from TraceRing::since.
struct TraceSlice {
  uint64_t first_index = 0;  // index of segments[0]
  bool trimmed = false;      // segments before first_index that were asked for are gone
  std::vector<TraceSegment> segments;
};

class TraceRing {
 public:
  // About 4 MB of segments: a few hours of a busy job at full speed.
  static constexpr size_t kDefaultCapacity = 65536;

  explicit TraceRing(size_t capacity = kDefaultCapacity);

  void push(const TraceSegment& segment);

  // Index of the oldest segment kept; equal to end_index() when none is.
  uint64_t base_index() const { return end_ - count_; }
  // Index the next segment will get: the number ever recorded.
  uint64_t end_index() const { return end_; }
  size_t size() const { return count_; }
  size_t capacity() const { return capacity_; }
  // The segment of an index in [base_index(), end_index()).
  const TraceSegment& at(uint64_t index) const;
  const TraceSegment& back() const { return at(end_ - 1); }

  // The kept segments from `index` on. An index below base_index() starts at
  // base_index() and is marked trimmed; one at or past end_index() gives none.
  TraceSlice since(uint64_t index) const;

 private:
  size_t capacity_;
  std::vector<TraceSegment> slots_;  // grows up to capacity_, then wraps
  uint64_t end_ = 0;
  size_t count_ = 0;
};

}  // namespace vemro::virt
