#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "json/error.hpp"

// The memory that readings may take for what they build, so that a
// request's body is read within a bound. A budget is put in force on a
// thread (Budget::Use); every reading made there while it is, from text or
// from a tree, counts what it builds as it builds it (the nodes of a value
// tree, held content, the elements of typed lists and maps, texts, and
// what it keeps aside: the nesting of a value it skips, the scratch text of
// keys with escapes) and
// stops with ErrorKind::too_large at the first piece that would pass the
// budget: what it built so far goes with it. Without a budget in force
// nothing is counted. What is counted is the memory taken from the heap,
// the allocator's share included; memory given back is not counted back.
namespace vemro::json {

class Budget {
 public:
  // What refused a piece: the budget's own limit, or a grant asked for
  // beyond what was granted so far.
  enum class Refusal : std::uint8_t { none, limit, grant };

  explicit Budget(std::size_t limit) : limit_(limit) {}
  virtual ~Budget() = default;
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // Counts `bytes` more; false, nothing counted, when that would pass the
  // limit or what can be granted.
  bool take(std::size_t bytes) {
    if (bytes <= granted_ - taken_) {
      taken_ += bytes;
      return true;
    }
    return take_beyond_grant(bytes);
  }

  std::size_t taken() const { return taken_; }
  std::size_t limit() const { return limit_; }
  // Why the last refused piece was refused; none while nothing was.
  Refusal refusal() const { return refusal_; }

  // Puts `budget` in force on this thread for as long as it lives (none:
  // nothing is counted meanwhile); the one in force before comes back
  // after.
  class Use {
   public:
    explicit Use(Budget& budget) : Use(&budget) {}
    explicit Use(Budget* budget);
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

   private:
    Budget* previous_;
  };

  // The budget in force on this thread; null without one.
  static Budget* in_force();

 protected:
  // Asked when the count is about to pass what was granted so far, with
  // the total it would then reach (never above the limit): what is granted
  // from now on, at least that total, or 0 to refuse. A budget grants its
  // whole limit at once unless told otherwise.
  virtual std::size_t grant(std::size_t total);

 private:
  bool take_beyond_grant(std::size_t bytes);

  const std::size_t limit_;
  std::size_t granted_ = 0;
  std::size_t taken_ = 0;
  Refusal refusal_ = Refusal::none;
};

// Counts `bytes` against the budget in force on this thread, if any: the
// too_large error, unplaced, when they do not fit.
Result<void> charge(std::size_t bytes);

// What a block of `bytes` taken from the heap costs: the allocator keeps a
// word beside each block, rounds it to 16 bytes and hands out 32 at least.
constexpr std::size_t heap_cost(std::size_t bytes) {
  const std::size_t rounded = (bytes + sizeof(std::size_t) + 15) / 16 * 16;
  return rounded < 32 ? 32 : rounded;
}

// What one entry of a std::map costs: a block that holds the node's links
// (its colour and three pointers) and its value.
constexpr std::size_t map_node_cost(std::size_t value_bytes) { return heap_cost(4 * sizeof(void*) + value_bytes); }

// What a string's text costs beside the string itself: nothing while it
// fits inside it. By its room, or for a text of `length` bytes made to fit.
inline std::size_t text_cost(std::size_t length) {
  return length > std::string().capacity() ? heap_cost(length + 1) : 0;
}
inline std::size_t text_cost(const std::string& text) { return text_cost(text.capacity()); }

// What a vector's next element costs: nothing while it has room, else the
// larger block that it moves to (twice as large) less the one it leaves.
template <class Vector>
std::size_t growth_cost(const Vector& items) {
  const std::size_t capacity = items.capacity();
  if (items.size() < capacity) return 0;
  const std::size_t element = sizeof(typename Vector::value_type);
  const std::size_t next = capacity == 0 ? 1 : 2 * capacity;
  return heap_cost(next * element) - (capacity == 0 ? 0 : heap_cost(capacity * element));
}

}  // namespace vemro::json
