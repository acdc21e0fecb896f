#pragma once

#include <cstddef>

// The benchmark program replaces operator new and delete with versions that
// count the live heap bytes, so that the peak of a read can be told apart
// from the body it reads. They live in their own file: inlined beside
// library code, the compiler takes their malloc and free for a mismatch.
namespace vemro::bench {

std::size_t live_heap_bytes();
std::size_t peak_heap_bytes();
// Starts a new peak from the bytes live now.
void reset_peak_heap();

}  // namespace vemro::bench
