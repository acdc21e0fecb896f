// The long run of random days at the machine: for each kind of simulated
// controller, a thousand days of fifty steps drawn from seeds 1 to 1000
// (days/random_days.hpp says what a day sends and checks), each on a
// fresh controller and hub. A day that goes wrong prints its report (the
// seed, what went wrong and every step) and the run goes on; the run ends
// with the failed seeds among its counters' name. One kind alone:
// --benchmark_filter=RandomDays/Marlin. VEMRO_DAYS_FIRST and VEMRO_DAYS_COUNT
// choose other seeds (a single one, to replay a day).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "smoke.hpp"
#include "days/random_days.hpp"

namespace vemro::days {
namespace {

std::uint32_t from_environment(const char* name, std::uint32_t fallback) {
  const char* value = std::getenv(name);
  return value && *value ? static_cast<std::uint32_t>(std::strtoul(value, nullptr, 10)) : fallback;
}

void random_days(benchmark::State& state, ControllerKind kind) {
  const std::uint32_t first = from_environment("VEMRO_DAYS_FIRST", 1);
  const std::uint32_t count = from_environment("VEMRO_DAYS_COUNT", bench::sized(1000u, 1u));
  const int steps = bench::sized(50, 5);
  for (auto _ : state) {
    std::vector<std::uint32_t> failed;
    for (std::uint32_t seed = first; seed < first + count; ++seed) {
      const DaySettings settings{.kind = kind, .seed = seed, .steps = steps, .speed_factor = 30};
      const DayOutcome outcome = run_day(settings);
      if (!outcome.problems.empty()) {
        failed.push_back(seed);
        std::fprintf(stderr, "%s\n\n", day_report(settings, outcome).c_str());
      }
      // A run of hours tells how far it got.
      if ((seed - first + 1) % 25 == 0) {
        std::fprintf(stderr, "%s: %u days run, %zu failed\n", soak::kind_name(kind).data(), seed - first + 1,
                     failed.size());
      }
    }
    state.counters["days"] = count;
    state.counters["failed"] = static_cast<double>(failed.size());
    if (!failed.empty()) {
      state.SkipWithError(fmt::format("failed seeds: {}", fmt::join(failed, " ")).c_str());
      return;
    }
  }
}

const bool kRegistered = [] {
  for (const ControllerKind kind : soak::kAllKinds) {
    // Among the tests, whose own days cover every kind, one short day
    // shows that the program still runs.
    if (bench::smoke_run() && kind != ControllerKind::Grbl) continue;
    benchmark::RegisterBenchmark(fmt::format("RandomDays/{}", soak::kind_name(kind)).c_str(), random_days, kind)
        ->Iterations(1)
        ->Unit(benchmark::kSecond);
  }
  return true;
}();

}  // namespace
}  // namespace vemro::days
