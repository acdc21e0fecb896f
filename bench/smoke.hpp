#pragma once

#include <cstdlib>

// scripts/test runs every benchmark program once, with VEMRO_BENCH_SMOKE
// set, so that none rots unnoticed: the inputs then shrink to what a run of
// moments needs. Figures come from runs without it, in an optimised build.
namespace vemro::bench {

inline bool smoke_run() {
  static const bool smoke = std::getenv("VEMRO_BENCH_SMOKE") != nullptr;
  return smoke;
}

// `full` in a measuring run, `smoke` in a smoke run.
template <class T>
T sized(T full, T smoke) {
  return smoke_run() ? smoke : full;
}

}  // namespace vemro::bench
