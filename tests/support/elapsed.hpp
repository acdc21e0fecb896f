#pragma once

#include <chrono>

namespace vemro::testing {

// Milliseconds gone since `start`, on the steady clock.
inline long long elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace vemro::testing
