// What the running hub program costs while it waits: its resident memory
// and its processor time (all threads, as the system counts them) over a
// measured window, with the simulated GRBL controller connected and homed
// and nobody polling, then with 32 clients that each ask for the status
// every 100 ms or every 50 ms, as pendants and browser pages do. The
// simulated machine runs at real speed or a thousand times faster; it is
// homed at the faster speed first. One iteration is one window; the
// figures are counters: resident MiB at the window's end, the processor
// time in percent of one core, and how often the threads of the accept
// loop and of the machine's link stopped to wait, per second.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "cost_device.hpp"
#include "cost_process_usage.hpp"
#include "cost_status_pollers.hpp"
#include "smoke.hpp"
#include "support/thread_waits.hpp"

namespace vemro::system_bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The hub settles after its start (files read, controller greeted and
// asked for its settings) before the window opens.
const auto kSettle = vemro::bench::sized<std::chrono::milliseconds>(2s, 200ms);
const auto kWindow = vemro::bench::sized<std::chrono::milliseconds>(60s, 500ms);

// Homes the machine at the fastest simulated speed, then sets the speed
// of the measure; false when either fails.
bool home_at(const Device& device, double speed) {
  if (device.call("virtual_speed", {{"speed", 1000}}).status != 200) return false;
  if (device.call("home").status != 200) return false;
  const bool homed = device.reached([](const nlohmann::json& s) { return s.is_object() && s["state"] == "idle"; },
                                    std::chrono::seconds(60));
  return homed && device.call("virtual_speed", {{"speed", speed}}).status == 200;
}

void BM_IdleHubOnTheSimulatedController(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const std::chrono::milliseconds poll_period(state.range(1));
  const auto speed = static_cast<double>(state.range(2));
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
  if (!home_at(device, speed)) {
    state.SkipWithError("the simulated machine was not homed");
    return;
  }
  std::this_thread::sleep_for(kSettle);

  StatusPollers pollers(hub.port(), hub.bearer(), clients, poll_period);

  double resident_mib = 0;
  double cpu_percent = 0;
  double accept_waits = 0;
  double link_waits = 0;
  for (auto _ : state) {
    const auto before = process_usage(pid);
    const auto accept_before = vemro::testing::thread_waits(pid, "vemro-hub-ecoute");
    const auto link_before = vemro::testing::thread_waits(pid, "vemro-link");
    const auto started = Clock::now();
    std::this_thread::sleep_for(kWindow);
    const auto after = process_usage(pid);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    accept_waits = static_cast<double>(vemro::testing::thread_waits(pid, "vemro-hub-ecoute") - accept_before) / seconds;
    link_waits = static_cast<double>(vemro::testing::thread_waits(pid, "vemro-link") - link_before) / seconds;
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
  state.counters["accept_waits_per_s"] = accept_waits;
  state.counters["link_waits_per_s"] = link_waits;
  state.counters["polls"] = static_cast<double>(pollers.answered());
  state.counters["failed_polls"] = static_cast<double>(pollers.failed());
}

BENCHMARK(BM_IdleHubOnTheSimulatedController)
    ->ArgNames({"clients", "poll_every_ms", "speed"})
    ->Args({0, 0, 1})
    ->Args({0, 0, 1000})
    ->Args({32, 100, 1})
    ->Args({32, 50, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
}  // namespace vemro::system_bench
