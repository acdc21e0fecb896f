/*
 * A segment's slot is its index modulo the capacity; push and at() must keep that same mapping, or
 * lookups fail after wrapping.
 */
#include "virtual/trace_ring.hpp"

#include <algorithm>

namespace vemro::virt {

TraceRing::TraceRing(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}

void TraceRing::push(const TraceSegment& segment) {
  if (slots_.size() < capacity_) {
    slots_.push_back(segment);
  } else {
    // With capacity 3, segment 4 replaces segment 1 in slot 1, and base_index() becomes 2.
    slots_[end_ % capacity_] = segment;
  }
  ++end_;
  count_ = std::min(count_ + 1, capacity_);
}

const TraceSegment& TraceRing::at(uint64_t index) const { return slots_[index % capacity_]; }

TraceSlice TraceRing::since(uint64_t index) const {
  TraceSlice slice;
  slice.trimmed = index < base_index();
  slice.first_index = std::clamp(index, base_index(), end_);
  slice.segments.reserve(end_ - slice.first_index);
  for (uint64_t i = slice.first_index; i < end_; ++i) slice.segments.push_back(at(i));
  return slice;
}

}  // namespace vemro::virt
