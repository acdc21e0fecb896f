// What the running hub program costs while it waits: its resident memory
// and its processor time (all threads, as the system counts them) over a
// measured window, with the simulated GRBL controller connected (left in
// the alarm it greets with) and nobody polling, then with 32 clients that
// each ask for the status every 50 ms, as pendants and browser pages do.
// One iteration is one window; the figures are counters: resident MiB at
// the window's end, and the processor time in percent of one core.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "cost_device.hpp"
#include "cost_process_usage.hpp"
#include "cost_status_pollers.hpp"
#include "smoke.hpp"

namespace vemro::system_bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kPollPeriod = 50ms;
// The hub settles after its start (files read, controller greeted and
// asked for its settings) before the window opens.
const auto kSettle = vemro::bench::sized<std::chrono::milliseconds>(2s, 200ms);
const auto kWindow = vemro::bench::sized<std::chrono::milliseconds>(10s, 500ms);

void BM_IdleHubOnTheSimulatedController(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  hub::testing::RunningHub hub({"--virtuelle"}, kHubEnvironment);
  const Device device(hub, "bench-idle");
  const pid_t pid = hub.pid();
  const bool connected = hub.started() && device.reached([](const nlohmann::json& s) {
    return s.is_object() && s["link"] == "connected" && s["state"].is_string();
  });
  if (!connected || pid < 0) {
    state.SkipWithError("the hub did not reach its simulated controller");
    return;
  }
  std::this_thread::sleep_for(kSettle);

  StatusPollers pollers(hub.port(), hub.bearer(), clients, kPollPeriod);

  double resident_mib = 0;
  double cpu_percent = 0;
  for (auto _ : state) {
    const auto before = process_usage(pid);
    const auto started = Clock::now();
    std::this_thread::sleep_for(kWindow);
    const auto after = process_usage(pid);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (!before || !after) {
      state.SkipWithError("the hub's usage could not be read");
      break;
    }
    state.SetIterationTime(seconds);
    resident_mib = after->resident_mib;
    cpu_percent = (after->cpu_seconds - before->cpu_seconds) / seconds * 100;
  }
  pollers.stop();

  state.counters["resident_MiB"] = resident_mib;
  state.counters["cpu_percent"] = cpu_percent;
  state.counters["polls"] = static_cast<double>(pollers.answered());
  state.counters["failed_polls"] = static_cast<double>(pollers.failed());
}

BENCHMARK(BM_IdleHubOnTheSimulatedController)
    ->ArgName("clients")
    ->Arg(0)
    ->Arg(32)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
}  // namespace vemro::system_bench
