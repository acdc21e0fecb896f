// The full soak of the running hub, one run per kind of simulated
// controller: a job of a million moves on the GRBL family (fifty thousand
// on the boards that take a line at a time), at full simulated speed,
// while 32 devices poll status and view every 50 ms. A run that finds a
// fault ends with its error; the time is the job's, from its start request
// to its end. FluidNC runs once more over its WebSocket.

#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "smoke.hpp"
#include "system/soak_fixture.hpp"

namespace vemro::soak {
namespace {

std::size_t moves_for(ControllerKind kind) {
  const bool line_at_a_time =
      kind == ControllerKind::Marlin || kind == ControllerKind::Smoothieware || kind == ControllerKind::Duet;
  return bench::sized<std::size_t>(line_at_a_time ? 50'000 : 1'000'000, 500);
}

void soak(benchmark::State& state, ControllerKind kind, Channel channel) {
  // Among the tests, as the short soak does: slow enough that the machine
  // sets the pace under the sanitizers.
  const SoakSettings settings{.kind = kind,
                              .channel = channel,
                              .moves = moves_for(kind),
                              .speed_factor = bench::sized(1000.0, 30.0),
                              .pollers = 32,
                              .poll_period_ms = bench::sized(50, 100),
                              .timeout_s = 1800};
  for (auto _ : state) {
    const SoakOutcome outcome = run_soak(settings);
    if (outcome.failure) {
      state.SkipWithError(outcome.failure->c_str());
      return;
    }
    const std::vector<std::string> problems = soak_problems(outcome, 4096);
    if (!problems.empty()) {
      state.SkipWithError(fmt::format("{}", fmt::join(problems, "; ")).c_str());
      return;
    }
    state.SetIterationTime(outcome.job_seconds);
    state.counters["moves"] = static_cast<double>(settings.moves);
    state.counters["moves_per_s"] = static_cast<double>(settings.moves) / outcome.job_seconds;
    state.counters["polls"] = static_cast<double>(outcome.polls);
    if (!outcome.memory.empty()) {
      state.counters["rss_first_KiB"] = static_cast<double>(outcome.memory.front().rss_kib);
      state.counters["rss_last_KiB"] = static_cast<double>(outcome.memory.back().rss_kib);
    }
  }
}

const bool kRegistered = [] {
  const auto add = [](const std::string& name, ControllerKind kind, Channel channel) {
    benchmark::RegisterBenchmark(fmt::format("Soak/{}", name).c_str(), soak, kind, channel)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
  };
  for (const ControllerKind kind : kAllKinds) {
    // Among the tests, whose own soak covers every kind, one kind shows
    // that the program still runs.
    if (bench::smoke_run() && kind != ControllerKind::Grbl) continue;
    add(std::string(kind_name(kind)), kind, Channel::Usual);
  }
  // FluidNC once more over its WebSocket, its status pushed unasked.
  if (!bench::smoke_run()) add("FluidNCOverWebSocket", ControllerKind::FluidNc, Channel::WebSocket);
  return true;
}();

}  // namespace
}  // namespace vemro::soak
